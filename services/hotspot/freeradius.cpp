// The RADIUS server: radiusd runs from a configuration tree on the persistent flash file
// system, copied once from the package's template tree. At every start the default virtual
// server (its ports) and the EAP module (the key's pass phrase, the server's name, the
// certificates) are written afresh from their templates, and the client and user lists of the
// settings become clients.conf and the users file; the user's edits elsewhere in the tree and
// in the two manual files are kept. A certificate authority and server certificate are made
// with openssl on first use and on request (service gen_radius_cert).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>

#include "checks.h"
#include "confwriter.h"
#include "daemon_control.h"
#include "hotspot.h"
#include "netutils.h"
#include "nvram.h"
#include "services.h"
#include "shutils.h"

namespace {

constexpr char TAG[] = "freeradius";
constexpr char TEMPLATE_DIR[] = "/etc/freeradius";
constexpr char TREE[] = "/jffs/etc/freeradius";
constexpr char CERTS[] = "/jffs/etc/freeradius/certs";
constexpr unsigned long long MIN_FREE = 8388608; // 8 MiB

constexpr char DEFAULT_PASSPHRASE[] = "tarnixca";
constexpr char DEFAULT_PORT[] = "1812";

struct setting_default {
	const char *key, *value;
};
// In the order in which they are stored.
constexpr setting_default DEFAULTS[] = {
	{"radius_country", "DE"},
	{"radius_state", "Saxony"},
	{"radius_locality", "none"},
	{"radius_expiration", "365"},
	{"radius_passphrase", DEFAULT_PASSPHRASE},
	{"radius_organisation", "Tarnix"},
	{"radius_email", "admin@tarnix.example"},
	{"radius_common", "Tarnix FreeRadius Certificate"},
	{"radius_port", DEFAULT_PORT},
	{"radius_enabled", "0"},
};

void store_defaults(void)
{
	for (const setting_default &d : DEFAULTS)
		nvram_default_get(d.key, d.value);
}

std::string tree_path(const char *rel)
{
	return std::string(TREE) + "/" + rel;
}

bool read_text(const std::string &path, std::string &out)
{
	if (file_text(path.c_str(), out))
		return true;
	tx_loginfo(TAG, "%s: %s", path.c_str(), strerror(errno));
	return false;
}

// An empty file at path unless one is there (the user's own definitions).
void touch_private(const char *rel)
{
	std::string path = tree_path(rel);
	if (!f_exists(path.c_str()) && buf_to_file_mode(path.c_str(), "", 0600) != 0)
		tx_loginfo(TAG, "%s: %s", path.c_str(), strerror(errno));
}

// The pass phrase of the private keys: 4 to 1023 characters on one line (openssl reads it from
// the first line of a file and takes no shorter one) that the EAP module can hold; else the
// built-in one, logged.
std::string passphrase(void)
{
	const char *v = nvram_safe_get("radius_passphrase");
	size_t len = strlen(v);
	if (len >= 4 && len <= 1023 && !strpbrk(v, "\r\n") && radius_quotable(v))
		return v;
	tx_loginfo(TAG, "radius_passphrase: not a pass phrase of 4 to 1023 characters on one line "
			"(without a backslash before a quote or at its end), the built-in one used");
	return DEFAULT_PASSPHRASE;
}

// ---------------------------------------------------------------- the default virtual server

// The authentication port of "radius_port"; 0 (the server's own default ports, 1812 and 1813)
// when it is 0 or no port, the latter logged.
long auth_port(void)
{
	const char *v = nvram_safe_get("radius_port");
	if (!strcmp(v, "0"))
		return 0;
	long port = 0;
	if (!checked_number(TAG, "radius_port", v, 1, 65535, port, presence::required))
		return 0;
	return port;
}

std::string_view trimmed(std::string_view s)
{
	size_t b = s.find_first_not_of(" \t");
	if (b == std::string_view::npos)
		return {};
	size_t e = s.find_last_not_of(" \t\r\n");
	return s.substr(b, e - b + 1);
}

// The value of a "name = value" line, or "" when line is not one for name.
std::string_view item_value(std::string_view line, std::string_view name)
{
	std::string_view t = trimmed(line);
	if (t.substr(0, name.size()) != name)
		return {};
	t = trimmed(t.substr(name.size()));
	if (t.empty() || t[0] != '=')
		return {};
	return trimmed(t.substr(1));
}

// Every "port = 0" of the template's listen sections set to the authentication port, and to
// the port after it in the accounting sections (a port of 0 keeps the server's defaults, so
// accounting never lands on the authentication port).
std::string default_site(const std::string &tmpl, long port)
{
	long acct = port == 0 ? 0 : port == 65535 ? 65534 : port + 1;
	std::string out;
	std::string block; // the lines of the listen section being read
	int depth = 0;     // braces open inside it
	std::string_view type;
	auto flush_block = [&]() {
		size_t pos = 0;
		while (pos < block.size()) {
			size_t nl = block.find('\n', pos);
			size_t end = nl == std::string::npos ? block.size() : nl + 1;
			std::string_view line(block.data() + pos, end - pos);
			if (item_value(line, "port") == "0") {
				std::string_view lead = line.substr(0, line.find_first_not_of(" \t"));
				out.append(lead);
				out += "port = " + std::to_string(type == "acct" ? acct : port) + "\n";
			} else {
				out.append(line);
			}
			pos = end;
		}
		block.clear();
	};
	std::string block_type;
	size_t pos = 0;
	while (pos < tmpl.size()) {
		size_t nl = tmpl.find('\n', pos);
		size_t end = nl == std::string::npos ? tmpl.size() : nl + 1;
		std::string_view line(tmpl.data() + pos, end - pos);
		pos = end;
		std::string_view t = trimmed(line);
		bool comment = !t.empty() && t[0] == '#';
		if (depth == 0) {
			if (!comment && t.substr(0, 6) == "listen" && t.find('{') != std::string_view::npos) {
				depth = 1;
				block.assign(line);
				block_type.clear();
				continue;
			}
			if (!comment && item_value(line, "port") == "0") {
				std::string_view lead = line.substr(0, line.find_first_not_of(" \t"));
				out.append(lead);
				out += "port = " + std::to_string(port) + "\n";
			} else {
				out.append(line);
			}
			continue;
		}
		block.append(line);
		if (comment)
			continue;
		if (depth == 1 && !item_value(line, "type").empty())
			block_type = item_value(line, "type");
		for (char c : t) {
			if (c == '#')
				break;
			depth += c == '{' ? 1 : c == '}' ? -1 : 0;
		}
		if (depth <= 0) {
			depth = 0;
			type = block_type;
			flush_block();
		}
	}
	type = block_type;
	flush_block();
	return out;
}

bool write_default_site(void)
{
	std::string tmpl;
	if (!read_text(std::string(TEMPLATE_DIR) + "/sites-available/default", tmpl))
		return false;
	conf_file conf(TAG, tree_path("sites-available/default").c_str());
	conf.verbatim(default_site(tmpl, auth_port()));
	return conf.commit() == 0;
}

// ---------------------------------------------------------------- the EAP module

// The template's lines with the pass phrase, the server's name and the generated certificates.
std::string eap_module(const std::string &tmpl, const std::string &pass, const char *hostname)
{
	std::string out;
	size_t pos = 0;
	while (pos < tmpl.size()) {
		size_t nl = tmpl.find('\n', pos);
		size_t end = nl == std::string::npos ? tmpl.size() : nl + 1;
		std::string line = tmpl.substr(pos, end - pos);
		pos = end;
		std::string_view t = trimmed(line);
		std::string lead = line.substr(0, line.find_first_not_of(" \t"));
		if (!t.empty() && t[0] != '#') {
			if (!item_value(line, "private_key_password").empty()) {
				out += lead + "private_key_password = " + radius_quoted(pass) + "\n";
				continue;
			}
			// The key and certificates that gen_radius_cert makes (a template may name
			// others, such as a distribution's snake-oil certificate).
			if (!item_value(line, "private_key_file").empty() ||
			    !item_value(line, "certificate_file").empty()) {
				std::string name(t.substr(0, t.find_first_of(" \t=")));
				out += lead + name + " = ${certdir}/server.pem\n";
				continue;
			}
			if (!item_value(line, "ca_file").empty()) {
				out += lead + "ca_file = ${cadir}/ca.pem\n";
				continue;
			}
		}
		if (hostname) {
			for (size_t at; (at = line.find("server@localhost")) != std::string::npos;)
				line.replace(at, strlen("server@localhost"), hostname);
		}
		out += line;
	}
	return out;
}

bool write_eap(void)
{
	std::string tmpl;
	if (!read_text(std::string(TEMPLATE_DIR) + "/mods-available/eap", tmpl))
		return false;
	const char *host = checked_setting(TAG, "wan_hostname", check::hostname);
	conf_file conf(TAG, tree_path("mods-available/eap").c_str(), 0600); // the pass phrase
	conf.verbatim(eap_module(tmpl, passphrase(), host));
	return conf.commit() == 0;
}

// ---------------------------------------------------------------- certificates

std::string cert_path(const char *name)
{
	return std::string(CERTS) + "/" + name;
}

// One openssl command; false, logged, when it failed.
bool openssl(const char *step, std::initializer_list<const char *> args)
{
	std::vector<const char *> words = {"openssl"};
	words.insert(words.end(), args);
	int status = run_words(words, {.quiet = true, .logged = true});
	if (status == 0)
		return true;
	tx_loginfo(TAG, "certificate generation: %s failed (%d)", step, status);
	return false;
}

// The authority and the server certificate, as the package's certificate script makes them,
// with openssl run directly: the pass phrase goes to openssl in a file of its own (mode 0600)
// and never into a command line. server.pem holds the server's certificate and encrypted key.
bool make_certificates(const std::string &pass)
{
	if (make_private_dir(TAG, CERTS, 0700) != 0)
		return false;
	for (const char *f : {"server.pem", "server.crt", "server.csr", "server.key", "ca.pem",
			      "ca.key", "index.txt", "index.txt.attr", "index.txt.old", "serial",
			      "serial.old", "01.pem"})
		unlink(cert_path(f).c_str());
	std::string pw = cert_path("passphrase");
	conf_file pwfile(TAG, pw.c_str(), 0600);
	pwfile.join_secret("radius_passphrase", {pass});
	if (pwfile.commit() != 0)
		return false;
	std::string passarg = "file:" + pw;
	std::string days = std::to_string(radius_cert_days());
	std::string server_cnf = cert_path("server.cnf"), ca_cnf = cert_path("ca.cnf");
	std::string server_csr = cert_path("server.csr"), server_key = cert_path("server.key");
	std::string ca_key = cert_path("ca.key"), ca_pem = cert_path("ca.pem");
	std::string server_crt = cert_path("server.crt"), dh = cert_path("dh");
	bool ok = (f_exists(dh.c_str()) ||
		   openssl("dhparam", {"dhparam", "-dsaparam", "-out", dh.c_str(), "2048"})) &&
		  openssl("server request", {"req", "-new", "-out", server_csr.c_str(), "-keyout",
					     server_key.c_str(), "-config", server_cnf.c_str(),
					     "-passout", passarg.c_str()}) &&
		  openssl("authority", {"req", "-new", "-x509", "-keyout", ca_key.c_str(), "-out",
					ca_pem.c_str(), "-days", days.c_str(), "-config", ca_cnf.c_str(),
					"-passout", passarg.c_str()}) &&
		  buf_to_file_mode(cert_path("index.txt").c_str(), "", 0600) == 0 &&
		  buf_to_file_mode(cert_path("serial").c_str(), "01\n", 0600) == 0 &&
		  openssl("server certificate",
			  {"ca", "-batch", "-keyfile", ca_key.c_str(), "-cert", ca_pem.c_str(), "-in",
			   server_csr.c_str(), "-passin", passarg.c_str(), "-out", server_crt.c_str(),
			   "-extensions", "xpserver_ext", "-config", server_cnf.c_str()});
	unlink(pw.c_str());
	if (!ok)
		return false;
	std::string crt, key;
	if (!read_text(server_crt, crt) || !read_text(server_key, key))
		return false;
	conf_file pem(TAG, cert_path("server.pem").c_str(), 0600);
	pem.verbatim(crt);
	pem.verbatim(key);
	return pem.commit() == 0;
}

} // namespace

void prepare_radius_tree(void)
{
	if (f_exists(tree_path("radiusd.conf").c_str()))
		return;
	if (make_private_dir(TAG, "/jffs/etc", 0700) != 0 || make_private_dir(TAG, TREE, 0700) != 0)
		return;
	run_words({"cp", "-R", TEMPLATE_DIR, "/jffs/etc"}, {.logged = true});
}

void start_gen_radius_cert(void)
{
	if (nvram_matchi("cert_running", 1) && pidof("openssl") > 0)
		return; // a generation is under way
	store_defaults(); // also when it runs before the server's first start
	prepare_radius_tree();
	const char *common = nvram_safe_get("radius_common");
	if (gen_cert(cert_path("server.cnf").c_str(), 1, common) != 0 ||
	    gen_cert(cert_path("ca.cnf").c_str(), 2, common) != 0) {
		routine_failed(routine_id(&start_gen_radius_cert));
		return;
	}
	nvram_set("cert_running", "1");
	bool made = make_certificates(passphrase());
	write_eap();
	nvram_set("cert_running", "0");
	if (!made)
		routine_failed(routine_id(&start_gen_radius_cert));
}

namespace {

// "client" sections of the list; an entry without a valid address or secret is left out.
bool write_clients(const radius_clientdb &db)
{
	conf_file conf(TAG, tree_path("clients.conf").c_str(), 0600); // shared secrets
	touch_private("clients.manual");
	conf.verbatim("$INCLUDE clients.manual\n");
	for (size_t i = 0; i < db.count && i < db.clients.size(); i++) {
		const radius_client &c = db.clients[i];
		if (!c.addr_len || c.addr.empty())
			continue;
		char what[48];
		tx_snprintf(what, sizeof(what), "radius_client%zu_addr", i);
		const char *addr = checked_value(TAG, what, c.addr.c_str(),
						  check::custom([](const char *v) {
							  return valid_ipv4(v) || valid_ipv6(v) ||
								 check_passes(check::ipv4_prefix, v) ||
								 check_passes(check::ipv6_prefix, v);
						  }, "an IP address or prefix"));
		if (!addr)
			continue;
		if (c.secret.empty() || c.secret.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
		    !radius_quotable(c.secret)) {
			tx_loginfo(TAG, "radius_client%zu_secret: empty, with a line break or with a "
					"backslash before a quote or at its end, client %s left out", i, addr);
			continue;
		}
		conf.line(nullptr, "client %s {\n\tipaddr = %s", addr, addr);
		conf.join_secret("radius client secret", {"\tsecret = ", radius_quoted(c.secret)});
		conf.verbatim("\tshortname = Tarnix-RADIUS\n}\n");
	}
	return conf.commit() == 0;
}

// A user's name or password as the users file can hold it in single quotes: printable
// characters without a backslash (the users file reads backslash escapes inside its
// strings), and for a name no blank (the name field ends at one).
bool users_file_word(const std::string &text, bool name)
{
	for (unsigned char c : text)
		if (c < 0x20 || c == 0x7f || c == '\\' || (name && c == ' '))
			return false;
	return true;
}

std::string expiration_date(unsigned day)
{
	return date_text(static_cast<time_t>(day) * 86400);
}

// The users file: the user's own file, the accounting defaults of proxied requests, then one
// entry per enabled user.
bool write_users(const radius_userdb &db)
{
	conf_file conf(TAG, tree_path("mods-config/files/authorize").c_str(), 0600); // passwords
	touch_private("users.manual");
	touch_private("mods-config/files/users.manual");
	conf.verbatim("$INCLUDE users.manual\n"
		      "DEFAULT FreeRADIUS-Proxied-To == 127.0.0.1\n\tSession-Timeout := 3600,\n"
		      "\tUser-Name := \"%{User-Name}\",\n\tAcct-Interim-Interval := 300,\n"
		      "\tFall-Through = Yes\n\n");
	for (size_t i = 0; i < db.count && i < db.users.size(); i++) {
		const radius_user &u = db.users[i];
		if (!u.name_len || u.name.empty() || !u.enabled)
			continue;
		if (!users_file_word(u.name, true) || !users_file_word(u.passwd, false)) {
			tx_loginfo(TAG, "radius_user%zu: a name or password the users file cannot hold "
					"(a control character or a backslash; a blank in a name), user "
					"\"%s\" left out", i, log_value(u.name).c_str());
			continue;
		}
		std::string entry = radius_quoted(u.name) + "        Cleartext-Password := " +
				    radius_quoted(u.passwd);
		if (u.expiration)
			entry += ", Expiration == \"" + expiration_date(u.expiration) + "\"\n";
		else
			entry += "\n";
		if (u.downstream) {
			entry += "\tWISPr-Bandwidth-Max-Down := " + std::to_string(u.downstream * 1024) + ",\n";
			entry += "\tRP-Downstream-Speed-Limit := " + std::to_string(u.downstream);
		}
		if (u.upstream) {
			if (u.downstream)
				entry += ",\n";
			entry += "\tWISPr-Bandwidth-Max-Up := " + std::to_string(u.upstream * 1024) + ",\n";
			entry += "\tRP-Upstream-Speed-Limit := " + std::to_string(u.upstream);
		}
		entry += "\n";
		conf.verbatim(entry);
	}
	return conf.commit() == 0;
}

} // namespace

void start_freeradius(void)
{
	store_defaults();
	if (!nvram_matchi("radius_enabled", 1)) {
		stop_freeradius();
		return;
	}
	if (!jffs_mounted() && freediskSpace("/jffs") < MIN_FREE) {
		tx_loginfo(TAG, "too little space on /jffs for the server's tree, not started");
		return;
	}
	prepare_radius_tree();
	write_default_site();
	write_eap();
	if (!f_exists(cert_path("server.pem").c_str()))
		start_gen_radius_cert();
	if (radius_clientdb *clients = loadradiusclientdb()) {
		bool ok = write_clients(*clients);
		freeradiusclientdb(clients);
		if (!ok) {
			routine_failed(routine_id(&start_freeradius));
			return;
		}
	}
	if (radius_userdb *users = loadradiusdb()) {
		bool ok = write_users(*users);
		freeradiusdb(users);
		if (!ok) {
			routine_failed(routine_id(&start_freeradius));
			return;
		}
	}
	// A running server is started afresh: on the hang-up signal it would reread neither its
	// clients nor anything within 5 seconds of the signal before.
	stop_process("radiusd", "daemon");
	int status = run_words({"radiusd", "-d", TREE}, {.logged = true});
	if (!daemon_started(TAG, "radiusd", status))
		routine_failed(routine_id(&start_freeradius));
}

void stop_freeradius(void)
{
	stop_process("radiusd", "daemon");
}
