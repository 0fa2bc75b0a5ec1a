// The final-test bench test station.

#include "station/profiles.h"
#include "station/sequencer.h"

int main() { return z5::StationMain(z5::kFinalProfile); }
