// What an uncaught exception prints before the program aborts (the airbag then reports the
// SIGABRT with the step it happened in). The C++ library's own handler names the exception's
// type through its demangler, which alone is about 30 KB of every program; this one says the
// exception's own text and aborts the same way. Linked as an object into each command, so that it
// is found before the library's.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unistd.h>

namespace {

void say(const char *text)
{
	(void)!write(2, text, strlen(text));
}

} // namespace

namespace __gnu_cxx {

void __verbose_terminate_handler()
{
	static bool busy = false;
	if (!busy) {
		busy = true;
		if (std::exception_ptr e = std::current_exception()) {
			try {
				std::rethrow_exception(e);
			} catch (const std::exception &ex) {
				say("terminate called after throwing an exception: ");
				say(ex.what());
				say("\n");
			} catch (...) {
				say("terminate called after throwing an exception that is not a std::exception\n");
			}
		} else {
			say("terminate called without an active exception\n");
		}
	}
	abort();
}

} // namespace __gnu_cxx
