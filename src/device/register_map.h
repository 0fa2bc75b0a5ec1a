// The station's register map: a named constant for every device register the station uses.
// Row code names registers only through these constants. The simulator keeps its own map
// (it must be able to disagree with the station), so nothing here is shared with it.
//
// Register numbers are decimal. A 32-bit value (uint32 or float32) takes two consecutive
// registers starting at the named one. `...Base` names the first register of a block
// indexed by an input or line number.
#pragma once

namespace z5 {

// ---- identity and versions ------------------------------------------------------------------

// ---- settings, name and clock ---------------------------------------------------------------

// ---- restarts, diagnostics and flash --------------------------------------------------------

// ---- analog inputs and the jig source -------------------------------------------------------

// ---- jig: memory, supply, rails, temperature ------------------------------------------------

// ---- digital lines --------------------------------------------------------------------------

// ---- DACs -----------------------------------------------------------------------------------

// ---- Ethernet and WiFi ----------------------------------------------------------------------

// ---- streaming ------------------------------------------------------------------------------

// ---- records --------------------------------------------------------------------------------

}  // namespace z5
