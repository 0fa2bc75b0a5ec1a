// The final-test bench test station.

#include "sequencer/profile.h"
#include "sequencer/sequencer.h"

int main() { return z5::StationMain(z5::kFinalProfile); }
