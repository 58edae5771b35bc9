#include "support/TestMain.h"

// The entry of the test helpers' program: runs the helper it was started as
// (its link in the helpers folder names it).
int main(int argc, char **argv)
{
    return kmRunRegisteredHelper(argc, argv);
}
