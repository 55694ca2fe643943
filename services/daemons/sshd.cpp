// The SSH server.
#include "boot.h"
#include "checks.h"
#include "daemon_control.h"
#include "daemons.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char TAG[] = "dropbear";
constexpr const char SSH_DIR[] = "/tmp/root/.ssh";
constexpr const char HOST_KEY[] = "/tmp/root/.ssh/ssh_host_ed25519_key";
// The converted key is read back from inside the owner-only directory: a name in /tmp itself
// could be a link planted by a local user, through which the private key would be written.
constexpr const char TMP_HOST_KEY[] = "/tmp/root/.ssh/tmp_host_key";
constexpr const char AUTHORIZED_KEYS[] = "/tmp/root/.ssh/authorized_keys";

// A new host key in the daemon's form and in OpenSSH text form, kept in the settings. True when
// the settings now hold one.
bool generate_host_key(void)
{
	unlink(HOST_KEY);
	unlink(TMP_HOST_KEY);
	run_words({"dropbearkey", "-t", "ed25519", "-f", HOST_KEY}, {.quiet = true});
	run_words({"dropbearconvert", "dropbear", "openssh", HOST_KEY, TMP_HOST_KEY},
		  {.quiet = true});
	bool stored = false;
	if (FILE *f = fopen_regular(TMP_HOST_KEY)) {
		char key[4096];
		size_t n = fread(key, 1, sizeof(key) - 1, f);
		fclose(f);
		key[n] = '\0';
		if (n > 0) {
			// write_nvram_file ends the file with one newline of its own.
			while (n > 0 && key[n - 1] == '\n')
				key[--n] = '\0';
			nvram_set("sshd_ed25519_host_key", key);
			stored = true;
		}
	}
	unlink(TMP_HOST_KEY);
	if (stored)
		write_nvram_file("sshd_ed25519_host_key", HOST_KEY);
	return stored;
}

} // namespace

bool admin_has_factory_password(void)
{
	// The password alone decides: a changed user name with the factory password is still a
	// router anyone can log in to.
	return nvram_match("http_passwd", factory_pass_hash);
}

void start_sshd(void)
{
	nvram_unset("sshd_rsa_host_key");
	stop_sshd();
	// Only an explicit 1 opens a remote shell; an unset key is no consent.
	if (!nvram_matchi("sshd_enable", 1))
		return;
	if (admin_has_factory_password()) {
		tx_loginfo(TAG, "the factory password is still set, SSH server not started");
		return;
	}
	const char *port = checked_setting(TAG, "sshd_port", check::port);
	const char *window = checked_setting(TAG, "sshd_rw", check::number(1, 10485760));

	make_private_dir(TAG, "/tmp/root", 0700);
	if (make_private_dir(TAG, SSH_DIR, 0700) != 0) {
		routine_failed(routine_id(&start_sshd));
		return;
	}
	if (!nvram_matchi("sshd_keyready", 1))
		unlink("/tmp/id_ed25519_ssh");

	bool generated = false;
	if (write_nvram_file("sshd_ed25519_host_key", HOST_KEY) != 0)
		generated = generate_host_key();
	run_words({"dropbearconvert", "openssh", "dropbear", HOST_KEY, HOST_KEY}, {.quiet = true});
	nvram_unset("sshd_dss_host_key");
	if (generated)
		nvram_commit();

	// An empty list leaves no file: no key is authorised.
	if (write_nvram_file("sshd_authorized_keys", AUTHORIZED_KEYS) != 0)
		unlink(AUTHORIZED_KEYS);

	stop_sshd();
	// The daemon refuses to run with a banner file it cannot open: without the login banner
	// (written at boot) the server starts without one.
	std::vector<const char *> argv = {"dropbear"};
	if (f_exists("/tmp/loginprompt"))
		argv.insert(argv.end(), {"-b", "/tmp/loginprompt"});
	else
		tx_loginfo(TAG, "no /tmp/loginprompt, started without the login banner");
	argv.insert(argv.end(), {"-r", HOST_KEY});
	if (port) {
		argv.push_back("-p");
		argv.push_back(port);
	}
	if (window) {
		argv.push_back("-W");
		argv.push_back(window);
	}
	if (!nvram_matchi("sshd_passwd_auth", 1))
		argv.push_back("-s");
	if (nvram_matchi("sshd_forwarding", 1))
		argv.push_back("-a");
	int status = run_words(argv, {.logged = true});
	if (!daemon_started(TAG, "dropbear", status))
		routine_failed(routine_id(&start_sshd));
}

void stop_sshd(void)
{
	stop_process("dropbear", "ssh daemon");
	nvram_delstates(sshd_deps());
}
