// The settings store's two file formats: the flash image a store is filled from at start (a
// file that a flash fault or a foreign firmware can leave in any state) and the text backup
// that `nvram restore` takes (a file the user uploads).
//
// Input: first byte even, the rest is an image; odd, a backup restored (merged when the byte's
// second bit is set) into a store holding a few settings.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string &root = fuzz_setup();
	if (size == 0)
		return 0;
	std::string path = root + "/input";
	FILE *fp = fopen(path.c_str(), "we");
	if (!fp)
		abort();
	fwrite(data + 1, 1, size - 1, fp);
	fclose(fp);
	if (data[0] % 2 == 0) {
		std::string pairs, problem;
		nvram_detail::read_image(path.c_str(), pairs, problem);
	} else {
		fuzz_reset({{"lan_ipaddr", "192.168.1.1"}, {"wan_proto", "dhcp"}});
		nvram_restore(path.c_str(), data[0] & 2);
	}
	return 0;
}
