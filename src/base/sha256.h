#pragma once

// SHA-256 as 64 lower-case hexadecimal digits, of bytes at once or of a stream fed piece by piece.

#include <memory>
#include <string>
#include <string_view>

namespace td::base {

std::string sha256_hex(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes);
  // The digest of everything added; call once.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace td::base
