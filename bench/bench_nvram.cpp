// Throughput of the settings store on a store of 2,000 keys (a large router configuration).
//
//   get_cached    the same key read again while nothing changed (the common service case)
//   get_uncached  every key of the store in turn, each after the store changed, so that each
//                 read looks the key up in the database and compares it with the cached copy
//   set_changed   a new value each time (one write transaction)
//   set_same      the value the key already holds (no write)
//   states        nvram_states on a list of 10 unchanged keys (the dispatcher's check)
//   commit        the whole store written to the image (fsync included)
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <ftw.h>

#include "nvram.h"

namespace {

constexpr int KEYS = 2000;

std::string key_name(int i)
{
	char k[32];
	snprintf(k, sizeof(k), "bench_key_%04d", i);
	return k;
}

void BM_get_cached(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(nvram_get("bench_key_1000"));
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_cached);

void BM_get_uncached(benchmark::State &state)
{
	std::string keys[KEYS];
	for (int i = 0; i < KEYS; ++i)
		keys[i] = key_name(i);
	int i = 0, tick = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(nvram_get(keys[i].c_str()));
		if (++i == KEYS) { // one write per pass makes every cached copy stale
			i = 0;
			nvram_seti("bench_tick", ++tick);
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_get_uncached);

void BM_set_changed(benchmark::State &state)
{
	std::string keys[KEYS];
	for (int i = 0; i < KEYS; ++i)
		keys[i] = key_name(i);
	int i = 0, v = 0;
	for (auto _ : state) {
		if (nvram_seti(keys[i].c_str(), ++v)) {
			state.SkipWithError("nvram_set failed");
			break;
		}
		i = (i + 1) % KEYS;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_set_changed);

void BM_set_same(benchmark::State &state)
{
	nvram_set("bench_same", "unchanged value");
	for (auto _ : state)
		benchmark::DoNotOptimize(nvram_set("bench_same", "unchanged value"));
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_set_same);

void BM_states(benchmark::State &state)
{
	std::string list;
	for (int i = 0; i < 10; ++i)
		list += (i ? " " : "") + key_name(i * 100);
	nvram_states(list.c_str());
	for (auto _ : state)
		benchmark::DoNotOptimize(nvram_states(list.c_str()));
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_states);

void BM_commit(benchmark::State &state)
{
	for (auto _ : state)
		if (nvram_commit()) {
			state.SkipWithError("nvram_commit failed");
			break;
		}
}
BENCHMARK(BM_commit)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	char dir[] = "/tmp/nvram-bench.XXXXXX";
	if (!mkdtemp(dir)) {
		perror("mkdtemp");
		return 1;
	}
	setenv("NVRAM_DIR", (std::string(dir) + "/live").c_str(), 1);
	setenv("NVRAM_FLASH", (std::string(dir) + "/nvram.img").c_str(), 1);
	for (int i = 0; i < KEYS; ++i) // values of a typical length
		if (nvram_set(key_name(i).c_str(), "192.168.100.1 255.255.255.0 wlan0 some text")) {
			fputs("bench_nvram: cannot fill the store\n", stderr);
			return 1;
		}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	nvram_close();
	nftw(
		dir, [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
		FTW_DEPTH | FTW_PHYS);
	return 0;
}
