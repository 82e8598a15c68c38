// The dictation's transcriber: turns a 16 kHz mono 16-bit WAV file into text on this computer with
// pocketsphinx and prints the words on one line. It takes the command line the dictation gives a
// transcriber: -m MODEL_FOLDER -f WAV [-nt] [-np] [-l LANGUAGE] [-t THREADS]; the model folder
// holds the acoustic model "en-us", the language model "en-us.lm.bin" and "cmudict-en-us.dict".
#include <pocketsphinx.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::uint32_t le32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// The samples of a RIFF WAVE file (its "data" chunk), or of raw little-endian samples.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::size_t start = 0, size = bytes.size();
  if (bytes.size() >= 12 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0) {
    std::size_t at = 12;
    size = 0;
    while (at + 8 <= bytes.size()) {
      const std::uint32_t length = le32(bytes, at + 4);
      if (bytes.compare(at, 4, "data") == 0) {
        start = at + 8;
        size = std::min<std::size_t>(length, bytes.size() - start);
        break;
      }
      at += 8 + length + (length & 1);
    }
  }
  std::vector<std::int16_t> samples(size / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[start + 2 * i]) |
                                           static_cast<unsigned char>(bytes[start + 2 * i + 1]) << 8);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "-m" && has_value) {
      model = argv[++i];
    } else if (arg == "-f" && has_value) {
      file = argv[++i];
    } else if ((arg == "-l" || arg == "-t") && has_value) {
      ++i;  // English only; one decoding thread
    } else if (arg != "-nt" && arg != "-np") {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (model.empty() || file.empty()) {
    std::fprintf(stderr, "usage: %s -m MODEL_FOLDER -f WAV [-nt] [-np] [-l en] [-t N]\n", argv[0]);
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 3;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const std::vector<std::int16_t> samples = samples_of(bytes);

  const std::string hmm = model + "/en-us", lm = model + "/en-us.lm.bin", dict = model + "/cmudict-en-us.dict";
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                 dict.c_str(), "-logfn", "/dev/null", nullptr);
  if (!config) {
    std::fprintf(stderr, "the speech model in %s could not be read\n", model.c_str());
    return 4;
  }
  ps_decoder_t* decoder = ps_init(config);
  if (!decoder) {
    std::fprintf(stderr, "the speech model in %s could not be loaded\n", model.c_str());
    cmd_ln_free_r(config);
    return 4;
  }
  ps_start_utt(decoder);
  if (!samples.empty()) ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE);
  ps_end_utt(decoder);
  int32 score = 0;
  const char* words = ps_get_hyp(decoder, &score);
  std::printf("%s\n", words ? words : "");
  ps_free(decoder);
  cmd_ln_free_r(config);
  return 0;
}
