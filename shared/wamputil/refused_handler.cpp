// Must not compile: each case is a callable that MakeHandler refuses when the program
// is built. The test passes when the compiler reports the refusal's message.
#include "shared/wamputil/handler.h"

#if defined(REFUSE_NOT_A_FUNCTION)
auto handler = wamputil::MakeHandler(42);
#elif defined(REFUSE_UNSUPPORTED_PARAMETER)
auto handler = wamputil::MakeHandler([](std::string, int) {});
#endif
