// The reference for the loader benchmark: Debian's libzstd (with its BMI2
// and assembly paths) decoding the same frame in one call into a flat
// buffer, as the loader does. A program of its own: it links libzstd, which
// no binary may link together with the image's zstd build.
//
//   bench_zstd_reference PAYLOAD DECOMPRESSED_SIZE [benchmark options]
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<uint8_t> payload;
size_t decompressed_size;

void reference_decode(benchmark::State& state) {
  size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  auto* out = static_cast<uint8_t*>(std::aligned_alloc(4096, (decompressed_size + 4095) & ~size_t(4095)));
  std::memset(out, 0, decompressed_size);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    size_t n = ZSTD_decompressDCtx(dctx, out, decompressed_size, payload.data(), frame);
    if (n != decompressed_size) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decompressed_size));
  ZSTD_freeDCtx(dctx);
  std::free(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_zstd_reference PAYLOAD DECOMPRESSED_SIZE [benchmark options]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  decompressed_size = std::strtoull(argv[2], nullptr, 0);
  if (payload.empty() || !decompressed_size) {
    std::fprintf(stderr, "bench_zstd_reference: cannot read %s\n", argv[1]);
    return 2;
  }
  argv[2] = argv[0];
  int bench_argc = argc - 2;
  benchmark::Initialize(&bench_argc, argv + 2);
  benchmark::RegisterBenchmark("reference_decode", reference_decode)->Unit(benchmark::kMillisecond)->Repetitions(5);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
