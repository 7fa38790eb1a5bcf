// The test suite's archive maker, also built into the stand-ins so that
// they and the demo can make bundles.
#include "../../support/archive.cpp"
