// Board facts, LEDs and GPIOs against board files, LED and pin files in a temp directory.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board.h"
#include "nvram_fixture.h"

// Checks the board lookups, LED and GPIO calls against files in a fresh temp directory. A test
// writes a board file, points BOARD_FILE at it and reloads, then compares return values and what
// the calls left on disk. The reload is essential because the parsed board file is kept between
// lookups, and teardown reloads again so that one test's board does not reach the next.
class Board : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/board-test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		// Unset before the reload, so that nothing loaded from here on comes from the directory
		// removed below.
		unsetenv("BOARD_FILE");
		board_reload();
		remove_tree(dir);
	}
	// Writes a board file (with @ replaced by the temp directory) and points BOARD_FILE at it.
	void board(std::string text)
	{
		// The search restarts at the front after each replacement, so it ends only because dir
		// itself holds no @.
		for (size_t at; (at = text.find('@')) != std::string::npos;)
			text.replace(at, 1, dir);
		write_file(dir + "/board", text);
		setenv("BOARD_FILE", (dir + "/board").c_str(), 1);
		board_reload();
	}
	// An absent file reads as a marker that no expected value equals, so it cannot pass for an
	// empty one.
	std::string file(const std::string &name) { return file_exists(dir + "/" + name) ? read_file(dir + "/" + name) : "<missing>"; }
	std::string dir;
};

TEST_F(Board, ParsesKeysValuesAndComments)
{
	// A key ends at the first space or tab. Blanks inside a value stay, while trailing ones and a
	// carriage return go: "10511\r" is read as 10511.
	board("# a comment line\n"
	      "name   test board one  \n"
	      "\n"
	      "   # indented comment\n"
	      "brand 10511\r\n"
	      "radios\t2\n"
	      "lan_ports ixp0 ixp1\n"
	      "empty\n"
	      "odd 12x\n"
	      "negative -3\n"
	      "radios 3\n" // a later line replaces an earlier one
	      "last no-newline");
	EXPECT_STREQ(getBoardName(), "test board one");
	EXPECT_EQ(getRouterBrand(), 10511);
	EXPECT_EQ(getdevicecount(), 3);
	EXPECT_STREQ(board_get("lan_ports"), "ixp0 ixp1");
	EXPECT_STREQ(board_get("empty"), "");
	EXPECT_STREQ(board_get("last"), "no-newline");
	// Were comment lines stored as entries, their text would come back here.
	EXPECT_STREQ(board_get("#"), "");
	EXPECT_STREQ(board_get("missing"), "");
	// A number with trailing text is refused whole: "12x" gives the default 7, not 12.
	EXPECT_EQ(board_geti("odd", 7), 7);
	EXPECT_EQ(board_geti("negative", 7), -3);
	EXPECT_EQ(board_geti("empty", 7), 7);
	EXPECT_EQ(board_geti("missing", 7), 7);
}

TEST_F(Board, ReadOnceUntilReload)
{
	board("brand 1\nradios -2\n");
	EXPECT_EQ(getRouterBrand(), 1);
	EXPECT_EQ(getdevicecount(), 0); // never negative
	write_file(dir + "/board", "brand 2\n");
	EXPECT_EQ(getRouterBrand(), 1);
	board_reload();
	EXPECT_EQ(getRouterBrand(), 2);

	setenv("BOARD_FILE", (dir + "/none").c_str(), 1);
	board_reload();
	EXPECT_EQ(getRouterBrand(), 0);
	EXPECT_EQ(getdevicecount(), 0);
	EXPECT_STREQ(getBoardName(), "");
}

TEST_F(Board, DefaultTestBoard)
{
	std::string here = __FILE__;
	// Cuts at the last "/unit/": tests/unit/test_board.cpp leads to tests/boards/default.board.
	std::string path = here.substr(0, here.rfind("/unit/")) + "/boards/default.board";
	setenv("BOARD_FILE", path.c_str(), 1);
	board_reload();
	EXPECT_STREQ(board_get("wan_port"), "ixp1");
	EXPECT_STREQ(board_get("lan_ports"), "ixp0");
	EXPECT_EQ(getdevicecount(), 0);
	EXPECT_STREQ(board_get("gpio_dir"), "/tmp/board/gpio");
	EXPECT_STREQ(board_get("led_4"), "/tmp/board/leds/connected");
	EXPECT_STREQ(getBoardName(), "tarnix-vrouter");
}

TEST_F(Board, LedControl)
{
	board("led_0 @/power\n"
	      "led_4 @/wan\n"
	      "led_4_invert 1\n"
	      "led_17 @/sec0\n"
	      "led_17_trigger @/sec0_trigger\n"
	      "led_9 @/nodir/usb\n");
	write_file(dir + "/sec0_trigger", "none");
	// The rows run in order and share files: the flash row leaves "timer" in sec0_trigger, so the
	// next one shows that LED_ON puts "none" back.
	struct {
		int led, state;
		const char *file, *value;
	} cases[] = {
		{LED_POWER, LED_ON, "power", "1"},     {LED_POWER, LED_OFF, "power", "0"},
		{LED_POWER, LED_FLASH, "power", "1"},  // no trigger: lit steadily
		{LED_CONNECTED, LED_ON, "wan", "0"},   // active-low
		{LED_CONNECTED, LED_OFF, "wan", "1"},  {LED_SEC0, LED_ON, "sec0", "1"},
		{LED_SEC0, LED_FLASH, "sec0_trigger", "timer"}, {LED_SEC0, LED_ON, "sec0_trigger", "none"},
		{LED_SEC0, LED_OFF, "sec0", "0"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(led_control(c.led, c.state), 0) << c.led << " " << c.state;
		EXPECT_EQ(file(c.file), c.value) << c.led << " " << c.state;
	}
	EXPECT_EQ(file("sec0"), "0");
	EXPECT_EQ(led_control(LED_SEC0, LED_FLASH), 0);
	EXPECT_EQ(file("sec0"), "0"); // flashing leaves the brightness to the trigger

	// Unknown LEDs and states do nothing.
	EXPECT_EQ(led_control(LED_DIAG, LED_ON), -1);
	EXPECT_EQ(led_control(-1, LED_ON), -1);
	EXPECT_EQ(led_control(LED_POWER, 3), -1);
	// Still the 1 of the flash row, as the refused state 3 wrote nothing.
	EXPECT_EQ(file("power"), "1");
	EXPECT_EQ(led_control(LED_USB, LED_ON), -1); // its directory does not exist

	// The file is never reached through a symbolic link.
	write_file(dir + "/target", "x");
	ASSERT_EQ(unlink((dir + "/power").c_str()), 0);
	ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/power").c_str()), 0);
	EXPECT_EQ(led_control(LED_POWER, LED_OFF), -1);
	EXPECT_EQ(file("target"), "x");
}

TEST_F(Board, Gpio)
{
	board("gpio_dir @/gpio\n");
	ASSERT_EQ(mkdir((dir + "/gpio").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/gpio/gpio5").c_str(), 0755), 0);
	// The trailing newline must not spoil the reading; set_gpio writes the bare digit.
	write_file(dir + "/gpio/gpio5/value", "0\n");
	EXPECT_EQ(get_gpio(5), 0);
	EXPECT_EQ(set_gpio(5, 1), 0);
	EXPECT_EQ(file("gpio/gpio5/value"), "1");
	EXPECT_EQ(get_gpio(5), 1);
	EXPECT_EQ(set_gpio(5, 0), 0);
	EXPECT_EQ(get_gpio(5), 0);
	EXPECT_EQ(set_gpio(5, 2), -1);
	EXPECT_EQ(file("gpio/gpio5/value"), "0");

	// Unknown pins: nothing read, nothing created.
	EXPECT_EQ(get_gpio(6), -1);
	EXPECT_EQ(set_gpio(6, 1), -1);
	EXPECT_FALSE(file_exists(dir + "/gpio/gpio6"));
	EXPECT_EQ(get_gpio(-1), -1);
	// Content other than a level is an error, not a low pin.
	write_file(dir + "/gpio/gpio5/value", "x");
	EXPECT_EQ(get_gpio(5), -1);

	// The reload drops gpio_dir, so pin 5 is refused although its directory still exists.
	board("name no gpio\n");
	EXPECT_EQ(get_gpio(5), -1);
	EXPECT_EQ(set_gpio(5, 1), -1);
	EXPECT_EQ(file("gpio/gpio5/value"), "x");
}
