#pragma once

// A door that blocking work waits behind until the test opens it, so that no case depends on how
// fast anything runs.

#include <future>

namespace td::test {

class Gate {
 public:
  void open() { opened_.set_value(); }
  void wait() const { shut_.wait(); }

 private:
  std::promise<void> opened_;
  std::shared_future<void> shut_ = opened_.get_future().share();
};

}  // namespace td::test
