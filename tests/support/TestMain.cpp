#include "TestMain.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct TestMainRegistry
{
    std::map<std::string, KmTestMainFunction> functions;
    std::string current;
    char **programArgv = nullptr;
};

// Built on first use: registrations run during static initialisation, in no
// particular order across sources.
TestMainRegistry &testMainRegistry()
{
    static TestMainRegistry registry;
    return registry;
}

std::string testMainTopicOf(const char *sourceFile)
{
    std::string name(sourceFile);
    const std::string::size_type slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.compare(0, 4, "tst_") == 0)
        name.erase(0, 4);
    const std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

} // namespace

bool kmRegisterTestMain(const char *sourceFile, KmTestMainFunction function)
{
    const std::string topic = testMainTopicOf(sourceFile);
    const bool added = testMainRegistry().functions.emplace(topic, function).second;
    if (!added) {
        std::fprintf(stderr, "Two test classes register the topic \"%s\"\n", topic.c_str());
        std::abort();
    }
    return added;
}

QStringList kmTestSelfArguments(const QStringList &arguments)
{
    const std::string &topic = testMainRegistry().current;
    if (topic.empty())
        return arguments;
    return QStringList(QString::fromStdString(topic)) + arguments;
}

char **kmTestProgramArgv()
{
    return testMainRegistry().programArgv;
}

namespace {

// The entry registered under `name`, made the current one; null (with the
// known names listed after `complaint`) when there is none.
KmTestMainFunction testMainSelect(const std::string &name, char **argv, const std::string &complaint)
{
    TestMainRegistry &registry = testMainRegistry();
    const auto found = registry.functions.find(name);
    if (found == registry.functions.end()) {
        std::fprintf(stderr, "%s", complaint.c_str());
        for (const auto &entry : registry.functions)
            std::fprintf(stderr, " %s", entry.first.c_str());
        std::fprintf(stderr, "\n");
        return nullptr;
    }
    registry.current = found->first;
    registry.programArgv = argv;
    return found->second;
}

} // namespace

int kmRunRegisteredTest(int argc, char **argv)
{
    const std::string program = argc > 0 ? argv[0] : "test";
    const KmTestMainFunction function = testMainSelect(argc >= 2 ? argv[1] : "", argv,
        "Usage: " + program + " <test> [QtTest options]\nTests:");
    if (!function)
        return 2;
    // The test sees the command line without the topic, as its own program would.
    std::vector<char *> shifted;
    shifted.reserve(argc);
    shifted.push_back(argv[0]);
    for (int i = 2; i < argc; ++i)
        shifted.push_back(argv[i]);
    shifted.push_back(nullptr);
    return function(argc - 1, shifted.data());
}

int kmRunRegisteredHelper(int argc, char **argv)
{
    std::string name = argc > 0 ? argv[0] : "";
    const std::string::size_type slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const KmTestMainFunction function =
        testMainSelect(name, argv, "No test helper is called \"" + name + "\". Helpers:");
    return function ? function(argc, argv) : 2;
}
