// Cost of the two ciphers: the string cipher runs on every stored password
// and step environment when the queue database is saved or loaded; the block
// cipher on every password read from a task file or setting.
#include <benchmark/benchmark.h>

#include <string>

#include "store/string_cipher.h"
#include "store/cipher_key.h"
#include "store/text_cipher.h"

namespace {

std::string KibibyteOfBytes() {
  std::string text(1024, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31);
  return text;
}

void BM_EncryptString1KiB(benchmark::State& state) {
  const std::string text = KibibyteOfBytes();
  vx::SystemRandom random;
  for (auto _ : state) benchmark::DoNotOptimize(vx::EncryptString(text, random));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncryptString1KiB);

void BM_DecryptString1KiB(benchmark::State& state) {
  vx::SystemRandom random;
  const std::string enciphered = vx::EncryptString(KibibyteOfBytes(), random);
  for (auto _ : state) benchmark::DoNotOptimize(vx::DecryptString(enciphered));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1024));
}
BENCHMARK(BM_DecryptString1KiB);

void BM_CipherPasswordRoundTrip(benchmark::State& state) {
  const std::string key(vx::kDefaultCipherKey);
  vx::SystemRandom random;
  for (auto _ : state) {
    std::string block = vx::CipherPassword("a password", "E", key, random);
    benchmark::DoNotOptimize(vx::DecipherPassword(block, key));
  }
}
BENCHMARK(BM_CipherPasswordRoundTrip);

}  // namespace
