// The nvram command: reads and changes the settings store from the shell.
#include <cstdio>
#include <cstring>
#include <string>

#include "nvram.h"

namespace {

// Returns the failure status so that main can end with `return usage()`; a script cannot tell it
// from the 1 of an unset key.
int usage()
{
	fputs("usage: nvram get KEY          print the value (exit 1 when unset)\n"
	      "       nvram set KEY=VALUE    set KEY (only the first \"=\" splits)\n"
	      "       nvram unset KEY        remove KEY\n"
	      "       nvram show             every key=value in key order; the line\n"
	      "                              \"size: N bytes (M left)\" goes to stderr\n"
	      "       nvram commit           write the store to flash\n"
	      "       nvram backup FILE      save every setting as text\n"
	      "       nvram restore FILE     replace the whole store by FILE\n"
	      "       nvram import FILE      set the keys of FILE, keep the others\n",
	      stderr);
	return 1;
}

int show()
{
	std::string buf(size_t(nvram_size()), '\0');
	if (nvram_getall(buf.data(), int(buf.size())) < 0) {
		fputs("nvram: show: cannot read the store\n", stderr);
		return 1;
	}
	// Starts at 1 for the empty string that ends the list. Each entry then adds its length and its
	// own NUL: "a=1" and "bc=2" give 1 + 4 + 5 = 10.
	size_t used = 1;
	for (const char *p = buf.c_str(); *p; p += strlen(p) + 1) {
		size_t len = strlen(p);
		fwrite(p, 1, len, stdout);
		fputc('\n', stdout);
		used += len + 1;
	}
	fprintf(stderr, "size: %zu bytes (%zu left)\n", used, size_t(nvram_size()) - used);
	// Output is buffered, so a full disk or similar write error may only show up at the flush.
	return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	const char *cmd = argv[1];
	const char *arg = argc > 2 ? argv[2] : nullptr;
	// Exact count: a surplus argument, such as an unquoted value with spaces, matches no command
	// and ends in usage().
	bool one_arg = argc == 3;

	if (!strcmp(cmd, "get") && one_arg) {
		const char *v = nvram_get(arg);
		// Only a null result means unset; an empty value prints a blank line and exits 0.
		if (!v)
			return 1;
		fputs(v, stdout);
		fputc('\n', stdout);
		return fflush(stdout) == 0 ? 0 : 1;
	}
	if (!strcmp(cmd, "set") && one_arg) {
		const char *eq = strchr(arg, '=');
		if (!eq) {
			fprintf(stderr, "nvram: set: \"=\" missing in \"%s\"\n", arg);
			return usage();
		}
		// The key needs its own terminated copy, while the value is simply the rest of the
		// argument: "a=b=c" sets "a" to "b=c".
		std::string key(arg, size_t(eq - arg));
		return nvram_set(key.c_str(), eq + 1) == 0 ? 0 : 1;
	}
	if (!strcmp(cmd, "unset") && one_arg)
		return nvram_unset(arg) == 0 ? 0 : 1;
	if (!strcmp(cmd, "show") && argc == 2)
		return show();
	if (!strcmp(cmd, "commit") && argc == 2)
		return nvram_commit() == 0 ? 0 : 1;
	if (!strcmp(cmd, "backup") && one_arg)
		return nvram_backup(arg) == 0 ? 0 : 1;
	// The second argument picks the mode: 0 replaces the store, 1 (import) merges into it.
	if (!strcmp(cmd, "restore") && one_arg)
		return nvram_restore(arg, 0) == 0 ? 0 : 1;
	if (!strcmp(cmd, "import") && one_arg)
		return nvram_restore(arg, 1) == 0 ? 0 : 1;
	return usage();
}
