#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "server/HeadVerdict.h"
#include "server/Http.h"

namespace korvanta {

// One request and its answer as they pass the stages.
struct Exchange {
  Request& request;
  Response& response;
  HeadVerdict& head;
};

// A stage of the pipeline: its work on the way in, then next() to pass the request on, then its work on
// the way out. Returns true when it returned normally: neither it nor a stage after it refused the request.
class Stage {
 public:
  class Next;
  virtual ~Stage() = default;
  virtual bool Handle(Exchange& exchange, const Next& next) const = 0;
};

class Stage::Next {
 public:
  Next(const std::vector<std::unique_ptr<Stage>>& stages, std::size_t index, Exchange& exchange)
      : stages_(stages), index_(index), exchange_(exchange) {}
  // Runs the stages after this one; true when they all returned normally.
  bool operator()() const {
    if (index_ >= stages_.size()) return true;
    return stages_[index_]->Handle(exchange_, Next(stages_, index_ + 1, exchange_));
  }

 private:
  const std::vector<std::unique_ptr<Stage>>& stages_;
  std::size_t index_;
  Exchange& exchange_;
};

}  // namespace korvanta
