/*
 * Reads the list of scales from a flat settings dictionary, index by index, until an entry has no
 * profile. Each entry goes through createScaleSettings, which looks up the profile, requires a
 * port and then reads baud, parity, stopBits, dataBits and pollRate. Every lookup goes through
 * settingOrDefault, which builds the key with key(). The first error from any scale ends the whole
 * read, and no partial list is returned.
 */
#include "plugins/morvath/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

namespace morvath {

namespace {

// For example, index 3 and "baud" give "scales[3].baud".
std::string key(std::size_t index, std::string_view name) {
  return fmt::format("scales[{}].{}", index, name);
}

// The text of a key, or `fallback` when absent.
kit::Result<std::string> settingOrDefault(const wamp::Dict& settings, std::size_t index,
                                          std::string_view name, std::string_view fallback) {
  const std::string k = key(index, name);
  const wamp::Value* v = wamp::Find(settings, k);
  // Only an absent key falls back; a present empty text is returned as it is.
  if (v == nullptr) return std::string(fallback);
  auto text = wamp::AsText(*v);
  if (!text) return kit::Error(fmt::format("{}: the value is not a text", k));
  return *text;
}

// A decimal whole number with an optional sign, within the signed 32-bit range.
kit::Result<int> wholeNumber(const wamp::Dict& settings, std::size_t index, std::string_view name,
                             std::string_view fallback) {
  auto text = settingOrDefault(settings, index, name, fallback);
  if (!text.ok()) return std::move(text).error();
  std::string_view digits = *text;
  // std::from_chars takes no leading plus, so one is stripped here; "+19200" is parsed as "19200".
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // One past the 32-bit maximum, "2147483648", lands here; the message quotes the text as given,
  // sign included.
  if (ec == std::errc::result_out_of_range)
    return kit::Error(fmt::format("{}: \"{}\" is out of range", key(index, name), *text));
  // from_chars would take a second sign after a plus; a number has one at most.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (text->size() != digits.size() && digits[0] == '-'))
    return kit::Error(fmt::format("{}: \"{}\" is not a whole number", key(index, name), *text));
  // Reached only when all of digits was parsed. "" and "+" fail on digits.empty(), "96 00" fails
  // on end, and "+-9600" fails on the second sign.
  return value;
}

kit::Result<ScaleSettings> createScaleSettings(const wamp::Dict& settings, std::size_t index,
                                               const std::string& profileID) {
  const auto& known = scales::KnownScales();
  auto profile = known.find(profileID);
  // The match is exact, so the same ID with other letter case is not found.
  if (profile == known.end()) return kit::Error("unable to find morvath profile: " + profileID);

  ScaleSettings s{.port = {}, .profile = profile->second};
  auto port = settingOrDefault(settings, index, "port", "");
  if (!port.ok()) return std::move(port).error();
  // An absent port and a present empty one fail alike.
  if (port->empty()) return kit::Error("serial port must be specified");
  s.port.PortName = *port;

  auto baud = wholeNumber(settings, index, "baud", "9600");
  if (!baud.ok()) return std::move(baud).error();
  // No range check here: "-300" is taken as it is.
  s.port.serial.baud = *baud;

  auto parity = settingOrDefault(settings, index, "parity", "");
  if (!parity.ok()) return std::move(parity).error();
  // Only these four exact texts set a parity; any other text, "oddparity" included, leaves the
  // config's parity untouched.
  if (*parity == "OddParity") s.port.serial.parity = platform::Parity::kOdd;
  if (*parity == "EvenParity") s.port.serial.parity = platform::Parity::kEven;
  if (*parity == "MarkParity") s.port.serial.parity = platform::Parity::kMark;
  if (*parity == "SpaceParity") s.port.serial.parity = platform::Parity::kSpace;

  auto stopBits = settingOrDefault(settings, index, "stopBits", "1");
  if (!stopBits.ok()) return std::move(stopBits).error();
  // "1.5" and any other text leave the stop bits as they were.
  if (*stopBits == "2") s.port.serial.stopBits = platform::StopBits::kTwo;

  auto dataBits = settingOrDefault(settings, index, "dataBits", "8");
  if (!dataBits.ok()) return std::move(dataBits).error();
  // Anything but "7", for example "5", gives 8.
  s.port.serial.dataBits = *dataBits == "7" ? 7 : 8;

  auto pollRate = wholeNumber(settings, index, "pollRate", "2");
  if (!pollRate.ok()) return std::move(pollRate).error();
  // A scale polls on a positive period; zero or less would spin or never tick.
  if (*pollRate < 1)
    return kit::Error(
        fmt::format("{} must be 1 or more, not {}", key(index, "pollRate"), *pollRate));
  // Whole seconds become the millisecond period: 5 gives 5000 ms.
  s.port.PollRate = std::chrono::seconds(*pollRate);
  return s;
}

}  // namespace

kit::Result<std::vector<ScaleSettings>> ReadScaleSettings(const wamp::Dict& settings) {
  std::vector<ScaleSettings> scales;
  // No upper bound: the loop ends at the first index without a profile, so entries after a gap in
  // the indexes are never read.
  for (std::size_t i = 0;; ++i) {
    auto profile = settingOrDefault(settings, i, "profile", "");
    // A profile that is present but not a text is an error, not the end of the list.
    if (!profile.ok()) return std::move(profile).error();
    if (profile->empty()) break;
    auto s = createScaleSettings(settings, i, *profile);
    if (!s.ok()) return std::move(s).error();
    scales.push_back(std::move(*s));
  }
  return scales;
}

}  // namespace morvath
