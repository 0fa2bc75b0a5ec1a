// tktest_info: prints the identity, versions and Ethernet settings of the Z5 on USB.

#include "utilities/info_utility.h"

int main() { return z5::InfoUtilityMain(); }
