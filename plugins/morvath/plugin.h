// The scale plugin's life on a session that has joined the realm.
#pragma once

#include "plugins/morvath/lines.h"
#include "plugins/morvath/scale.h"
#include "sync/error.h"
#include "sync/signal.h"
#include "wamp/client.h"

namespace morvath {

// Reads the settings ("com.tarv.config.get_all"), starts one scale per configured
// entry and the listener, then waits for `interrupt` or the end of the session. When a
// scale's port fails to open because its adapter was re-plugged (replug.h), it asks the
// router to restart the plugin ("com.tarv.plugin.restart") and waits on; a failed request
// ends the run with its error, so that the router starts it again all the same. On
// every way out it closes the scales one after another, waiting for each, ends the
// watchers and closes the session, last. Returns the start's failure: the settings
// call's error, "configuration is not in expected format", a settings error
// (settings.h), or a registration, lookup or meta subscription error.
kit::Status Run(wamp::Client& session, const kit::Signal& interrupt, Lines& lines,
                PortOpener opener = platform::OpenSerialPort);

}  // namespace morvath
