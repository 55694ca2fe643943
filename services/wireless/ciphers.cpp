// Cipher lists of an interface's security settings and the crypto modules they need.
#include "wireless.h"

#include <cstring>
#include <string>
#include <string_view>

#include "nvram.h"
#include "shutils.h"

namespace {
// Appends word unless the space-separated list already holds it. Whole words are compared, so
// "CCMP" is still added to a list that has only "CCMP-256".
void add_word(std::string &list, std::string_view word)
{
	size_t pos = 0;
	while (pos < list.size()) {
		size_t end = list.find(' ', pos);
		if (end == std::string::npos)
			end = list.size();
		if (std::string_view(list).substr(pos, end - pos) == word)
			return;
		pos = end + 1;
	}
	if (!list.empty())
		list += ' ';
	list += word;
}

// Adds the words one by one, leaving out TKIP when notkip is set.
void add_words(std::string &list, std::string_view words, bool notkip)
{
	while (!words.empty()) {
		size_t end = words.find(' ');
		std::string_view w = words.substr(0, end);
		if (!(notkip && w == "TKIP"))
			add_word(list, w);
		if (end == std::string_view::npos)
			break;
		words.remove_prefix(end + 1);
	}
}

bool akm_has(const char *ifname, const char *word)
{
	char key[64];
	snprintf(key, sizeof(key), "%s_akm", ifname);
	return nvhas(key, word);
}
} // namespace

// Returns the pairwise ciphers and, unless group is null, extends *group without clearing it. With
// "ccmp" and "gcmp" on, the result is "CCMP GCMP" and an empty group becomes "CCMP TKIP GCMP".
// notkip filters the group list only.
std::string cipher_list(const char *ifname, std::string *group, bool notkip)
{
	struct choice {
		const char *key, *name, *groups;
	};
	static constexpr choice CHOICES[] = {
		{"ccmp", "CCMP", "CCMP TKIP"},
		{"tkip", "TKIP", "TKIP"},
		{"ccmp-256", "CCMP-256", "CCMP-256 GCMP-256 GCMP CCMP TKIP"},
		{"gcmp-256", "GCMP-256", "GCMP-256 GCMP CCMP TKIP"},
		{"gcmp", "GCMP", "GCMP CCMP TKIP"},
	};
	std::string pairwise;
	for (const choice &c : CHOICES) {
		bool on = nvram_nmatch("1", "%s_%s", ifname, c.key);
		// These WPA3 modes call for their GCMP cipher, so it is on even when its own setting is
		// off.
		if (!strcmp(c.key, "gcmp-256") && akm_has(ifname, "wpa3-192"))
			on = true;
		if (!strcmp(c.key, "gcmp") && akm_has(ifname, "wpa3-128"))
			on = true;
		if (!on)
			continue;
		add_word(pairwise, c.name);
		if (group)
			add_words(*group, c.groups, notkip);
	}
	return pairwise;
}

void load_crypto_modules(const char *ifname)
{
	insmod("crypto_hash crypto_null aead ctr ccm cmac");
	int mfp = atoi(nvram_nget("%s_mfp", ifname));
	static constexpr const char *MODERN[] = {"psk3", "owe", "wpa3", "wpa3-192", "wpa3-128",
						 "wpa2-sha256", "wpa2-sha384", "psk2-sha256"};
	// The GCM modules are loaded when "mfp" is 1 or -1, or when a single one of the listed
	// key-management words is set.
	bool gcm = mfp == 1 || mfp == -1;
	for (const char *w : MODERN)
		gcm = gcm || akm_has(ifname, w);
	if (gcm)
		insmod("gf128mul ghash-generic gcm");
}
