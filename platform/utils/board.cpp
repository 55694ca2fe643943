// Board facts, LEDs and GPIOs from the board description file (see tests/boards/default.board
// for the keys). The file is read on the first question and kept until board_reload.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "board.h"

namespace {
using board_facts = std::vector<std::pair<std::string, std::string>>;
board_facts *facts; // null until the first question
}

static constexpr size_t BOARD_FILE_MAX = 64 * 1024;

static bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

// Lines "key value": the key is the first word, the value the rest of the line without the
// blanks around it. Blank lines and lines starting with "#" are skipped; a later line for the
// same key replaces the earlier one.
static void parse_board(const std::string &text, board_facts &out)
{
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		size_t k = pos;
		while (k < end && is_blank(text[k]))
			k++;
		size_t ke = k;
		while (ke < end && !is_blank(text[ke]))
			ke++;
		size_t v = ke;
		while (v < end && is_blank(text[v]))
			v++;
		size_t ve = end;
		while (ve > v && is_blank(text[ve - 1]))
			ve--;
		pos = end + 1;
		if (k == ke || text[k] == '#')
			continue;
		std::string key = text.substr(k, ke - k), value = text.substr(v, ve - v);
		bool replaced = false;
		for (auto &kv : out)
			if (kv.first == key) {
				kv.second = value;
				replaced = true;
			}
		if (!replaced)
			out.emplace_back(std::move(key), std::move(value));
	}
}

static const board_facts &board(void)
{
	if (facts)
		return *facts;
	facts = new board_facts;
	const char *path = getenv("BOARD_FILE");
	if (!path || !*path)
		path = BOARD_FILE_DEFAULT;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return *facts;
	std::string text;
	char chunk[4096];
	ssize_t n;
	while ((n = read(fd, chunk, sizeof(chunk))) > 0 && text.size() < BOARD_FILE_MAX)
		text.append(chunk, size_t(n));
	close(fd);
	parse_board(text, *facts);
	return *facts;
}

void board_reload(void)
{
	delete facts;
	facts = nullptr;
}

const char *board_get(const char *key)
{
	if (!key)
		return "";
	for (const auto &kv : board())
		if (kv.first == key)
			return kv.second.c_str();
	return "";
}

// A whole decimal integer (optional sign) into value; false for anything else.
static bool parse_int(const char *text, int &value)
{
	if (!*text)
		return false;
	char *end;
	errno = 0;
	long v = strtol(text, &end, 10);
	if (*end || errno || v < INT_MIN || v > INT_MAX || *text == ' ' || *text == '+')
		return false;
	value = int(v);
	return true;
}

int board_geti(const char *key, int def)
{
	int value;
	return parse_int(board_get(key), value) ? value : def;
}

int getRouterBrand(void)
{
	return board_geti("brand", 0);
}

const char *getBoardName(void)
{
	return board_get("name");
}

int getdevicecount(void)
{
	int radios = board_geti("radios", 0);
	return radios > 0 ? radios : 0;
}

// Replaces the contents of an existing file (sysfs attribute or plain file) with text; a plain
// file that does not exist yet is created when create is set. Never follows a symbolic link
// in the last component.
static int write_text(const char *path, const char *text, bool create)
{
	int flags = O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
	int fd = open(path, flags, 0644);
	if (fd < 0)
		return -1;
	size_t len = strlen(text);
	ssize_t n = write(fd, text, len);
	int saved = errno;
	close(fd);
	errno = saved;
	return n == ssize_t(len) ? 0 : -1;
}

// led_<n> names the LED's brightness file; "1" lights it, "0" switches it off, or the reverse
// with "led_<n>_invert 1" (active-low wiring). LED_FLASH blinks it through the kernel's timer
// trigger when the board names the LED's trigger file ("led_<n>_trigger <path>"), and lights it
// steadily otherwise; LED_ON and LED_OFF write "none" to a named trigger first, to stop blinking.
int led_control(int led, int state)
{
	if (led < 0 || (state != LED_ON && state != LED_OFF && state != LED_FLASH)) {
		errno = EINVAL;
		return -1;
	}
	char key[32];
	snprintf(key, sizeof(key), "led_%d", led);
	const char *path = board_get(key);
	if (!*path) {
		errno = ENOENT;
		return -1;
	}
	snprintf(key, sizeof(key), "led_%d_trigger", led);
	const char *trigger = board_get(key);
	if (*trigger && write_text(trigger, state == LED_FLASH ? "timer" : "none", false) == 0 &&
	    state == LED_FLASH)
		return 0;
	snprintf(key, sizeof(key), "led_%d_invert", led);
	bool lit = state != LED_OFF;
	if (board_geti(key, 0) == 1)
		lit = !lit;
	return write_text(path, lit ? "1" : "0", true);
}

static constexpr int GPIO_MAX = 4095;

static bool gpio_path(int pin, char *path, size_t size)
{
	const char *dir = board_get("gpio_dir");
	if (!*dir || pin < 0 || pin > GPIO_MAX) {
		errno = ENOENT;
		return false;
	}
	snprintf(path, size, "%s/gpio%d/value", dir, pin);
	return true;
}

int get_gpio(int pin)
{
	char path[PATH_MAX], c = 0;
	if (!gpio_path(pin, path, sizeof(path)))
		return -1;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, &c, 1);
	close(fd);
	if (n != 1 || (c != '0' && c != '1')) {
		errno = EIO;
		return -1;
	}
	return c - '0';
}

int set_gpio(int pin, int value)
{
	char path[PATH_MAX];
	if (value != 0 && value != 1) {
		errno = EINVAL;
		return -1;
	}
	if (!gpio_path(pin, path, sizeof(path)))
		return -1;
	return write_text(path, value ? "1" : "0", false);
}
