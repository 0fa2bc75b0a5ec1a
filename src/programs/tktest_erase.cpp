// tktest_erase: erases the firmware and data regions of the Z5 on USB and reboots it.

#include "utilities/erase_utility.h"

int main() { return z5::EraseUtilityMain(); }
