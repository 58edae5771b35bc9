#include "support/TestMain.h"

// The entry of an area's test program: runs the test class named by the first
// argument.
int main(int argc, char **argv)
{
    return kmRunRegisteredTest(argc, argv);
}
