// The scales of the plugin's configuration: keys "scales[N].NAME", N counted from 0,
// relative to the plugin's own namespace, all read in one call at start.
//
//   profile   ID of a built-in profile, exact; empty or absent ends the list of scales
//   port      serial port name; required
//   baud      whole number, default 9600
//   parity    "OddParity", "EvenParity", "MarkParity", "SpaceParity"; anything else: none
//   stopBits  "2" for two; anything else: one
//   dataBits  "7" for seven; anything else: eight
//   pollRate  whole seconds between readings while someone listens, 1 or more; default 2
//
// A key that is present gives its value as it stands, the empty text included; only
// an absent key gives the default.
#pragma once

#include <string>
#include <vector>

#include "plugins/morvath/scale.h"
#include "sync/error.h"
#include "wamp/value.h"

namespace morvath {

struct ScaleSettings {
  PortConfig port;
  scales::MorvathProfile profile;
};

// The settings of every scale, in index order. Errors, for the first scale that has
// one: "unable to find morvath profile: " and the value, "serial port must be
// specified", a baud or pollRate that is no whole number in the 32-bit range, a
// pollRate below 1, a value that is no text; each names the key it concerns except
// the first two, which keep the wording that users of the plugin know.
kit::Result<std::vector<ScaleSettings>> ReadScaleSettings(const wamp::Dict& settings);

}  // namespace morvath
