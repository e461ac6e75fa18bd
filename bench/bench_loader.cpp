// The kernel loader's hot paths on the host build of the image's code and
// zstd configuration, over a realistic payload (generated at build time):
// zstd decode alone, the segment moves, the relocation pass and the whole
// unpack_kernel_payload. Then the same frame decoded by Debian's libzstd, in
// a process of its own (no binary links both zstd builds).
//
//   bench_loader PAYLOAD VALUES.txt [benchmark options]
//
// The last lines compare the best times seen (Google Benchmark's
// repetitions plus a few interleaved rounds of decode and unpack):
// "decode/reference ratio: Q" (the reference's decode time over ours: our
// speed relative to libzstd's) and "unpack/decode ratio: R" (whole unpack
// time over decode time). Nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY
#include "zstd.h"

#include "extract/decomp_heap.h"
#include "extract/kernel_loader.h"
#include "extract/zstd_adapter_api.h"

namespace {

std::vector<uint8_t> payload;
kernel_payload_info info;
uint64_t frame_size;
std::vector<uint8_t> decoded;  // the decompressed payload, for the stages
constexpr uint64_t bench_virtual = kernel_link_physical_base + 0x200000;  // a moved kernel: relocations run
constexpr int bench_repetitions = 5;

struct buffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  explicit buffer(size_t n) : data(static_cast<uint8_t*>(std::aligned_alloc(4096, (n + 4095) & ~size_t(4095)))), size(n) {
    std::memset(data, 0, size);  // touch every page before timing
  }
  ~buffer() { std::free(data); }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(data); }
};

void fail_on_error(const char* message) {
  std::fprintf(stderr, "unpack failed: %s\n", message);
  std::exit(1);
}

uint64_t decode_into(uint8_t* out) {
  alignas(8) static uint8_t workspace[zstd_dctx_bytes];
  ZSTD_DCtx* dctx = ZSTD_initStaticDCtx(workspace, sizeof workspace);
  return ZSTD_decompressDCtx(dctx, out, info.decompressed_size, info.compressed, frame_size);
}

void zstd_decode(benchmark::State& state) {
  buffer out(info.decompressed_size);
  for (auto _ : state) {
    uint64_t n = decode_into(out.data);
    if (n != info.decompressed_size) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * info.decompressed_size);
}

void segment_moves(benchmark::State& state) {
  buffer out(decoded.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(out.data, decoded.data(), decoded.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(kernel_place_segments(out.address()));
  }
}

void relocation_pass(benchmark::State& state) {
  buffer out(decoded.size());
  std::memcpy(out.data, decoded.data(), decoded.size());
  kernel_place_segments(out.address());
  for (auto _ : state) {
    kernel_apply_relocations(out.address(), info.decompressed_size, info.reloc_bound, bench_virtual - kernel_link_physical_base);
    benchmark::ClobberMemory();
  }
}

void whole_unpack(benchmark::State& state) {
  buffer out(info.decompressed_size);
  for (auto _ : state) benchmark::DoNotOptimize(unpack_kernel_payload_from(info, out.address(), bench_virtual, fail_on_error));
}

// Keeps each benchmark's best repetition (real time per iteration, ns) for
// the ratios: on a shared machine the minimum is the least disturbed.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      double t = r.GetAdjustedRealTime() * 1e6;  // reported in ms
      auto [it, fresh] = ns.emplace(r.run_name.function_name, t);
      if (!fresh && t < it->second) it->second = t;
    }
  }
};

double elapsed_ns(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - since).count();
}

// Decode and whole unpack one after the other, several rounds, keeping the
// best of each: both see the same machine, which a busy host needs for a
// ratio that means something.
void interleaved_best(double& decode_ns, double& unpack_ns) {
  buffer out(info.decompressed_size);
  for (int round = 0; round < 8; round++) {
    auto t = std::chrono::steady_clock::now();
    decode_into(out.data);
    decode_ns = std::min(decode_ns, elapsed_ns(t));
    t = std::chrono::steady_clock::now();
    unpack_kernel_payload_from(info, out.address(), bench_virtual, fail_on_error);
    unpack_ns = std::min(unpack_ns, elapsed_ns(t));
  }
}

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, uint64_t> read_values(const char* path) {
  std::map<std::string, uint64_t> v;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (!line.empty() && line[0] != '#' && eq != std::string::npos)
      v[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 16);
  }
  return v;
}

// Runs the reference program on the same frame; its mean decode time in ns.
double reference_decode_ns(const char* payload_path, uint64_t decompressed_size) {
  std::string cmd = std::string(BENCH_REFERENCE) + " " + payload_path + " " + std::to_string(decompressed_size) +
                    " --benchmark_format=csv 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double ns = 0;
  while (std::fgets(line, sizeof line, p)) {
    // name,iterations,real_time,cpu_time,time_unit,...
    // One line per repetition, then the aggregates: keep the best repetition.
    if (std::strncmp(line, "\"reference_decode/repeats", 25) != 0 || std::strstr(line, "_mean") ||
        std::strstr(line, "_median") || std::strstr(line, "_stddev") || std::strstr(line, "_cv"))
      continue;
    const char* field = std::strchr(line, ',');
    if (!field || !(field = std::strchr(field + 1, ','))) continue;
    double t = std::strtod(field + 1, nullptr) * 1e6;  // reported in ms
    if (t > 0 && (ns == 0 || t < ns)) ns = t;
  }
  pclose(p);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_loader PAYLOAD VALUES.txt [benchmark options]\n");
    return 2;
  }
  const char* payload_path = argv[1];
  payload = read_file(payload_path);
  auto values = read_values(argv[2]);
  if (payload.empty() || !values.count("decompressed_size")) {
    std::fprintf(stderr, "bench_loader: cannot read %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  info = {payload.data(), uint32_t(payload.size()), uint32_t(values["decompressed_size"]),
          uint32_t(values["reloc_bound"])};
  frame_size = values["frame_size"];
  decomp_heap_init();

  decoded.resize(info.decompressed_size);
  if (decode_into(decoded.data()) != info.decompressed_size) {
    std::fprintf(stderr, "bench_loader: the payload does not decode\n");
    return 1;
  }
  std::printf("payload: %u bytes of frame and trailer, %u decompressed, %lu + %lu relocations\n",
              info.compressed_size, info.decompressed_size, (unsigned long)values["reloc64_count"],
              (unsigned long)values["reloc32_count"]);

  argv[2] = argv[0];
  int bench_argc = argc - 2;
  benchmark::Initialize(&bench_argc, argv + 2);
  struct stage {
    const char* name;
    void (*run)(benchmark::State&);
  };
  for (const stage& s : {stage{"zstd_decode", zstd_decode}, stage{"segment_moves", segment_moves},
                         stage{"relocation_pass", relocation_pass}, stage{"unpack_kernel_payload", whole_unpack}})
    benchmark::RegisterBenchmark(s.name, s.run)->Unit(benchmark::kMillisecond)->Repetitions(bench_repetitions);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double decode = reporter.ns["zstd_decode"], unpack = reporter.ns["unpack_kernel_payload"];
  if (decode <= 0 || unpack <= 0) {
    std::printf("(no ratios: zstd_decode and unpack_kernel_payload were not both run)\n");
    return 0;
  }
  interleaved_best(decode, unpack);
  double reference = reference_decode_ns(payload_path, info.decompressed_size);
  if (reference <= 0) {
    std::fprintf(stderr, "bench_loader: the reference decode did not run (%s)\n", BENCH_REFERENCE);
    return 1;
  }
  std::printf("best times: decode %.2f ms, unpack %.2f ms, reference decode (Debian libzstd) %.2f ms\n",
              decode / 1e6, unpack / 1e6, reference / 1e6);
  std::printf("decode/reference ratio: %.3f\n", reference / decode);
  std::printf("unpack/decode ratio: %.3f\n", unpack / decode);
  return 0;
}
