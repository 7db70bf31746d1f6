// The request loop: one request envelope in, at most one bare reply record
// out, strictly in order, until the agent closes the helper's input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "du-zave/types/types.h"
#include "valuestream/io.h"
#include "valuestream/reader.h"
#include "valuestream/writer.h"

namespace du_zave {

// Answers a process-bindings request.
using BindingsFn = std::function<types::GetProcessBindingsResponse(
    int64_t pid, int64_t ppid, const std::string& nameForLog, bool sortBinds)>;

class RequestLoop {
 public:
  // `in` and `out` must outlive the loop. The two request records are
  // registered here, GetProcessBindingsArgs first.
  RequestLoop(valuestream::Source& in, valuestream::Sink& out, types::GetVersionResponse version,
              BindingsFn bindings);

  // Reads one request and answers it. Returns false once the input has
  // ended; no request can arrive after that.
  bool ServeOne();

 private:
  // Remembers whether the input has ended and how many bytes it gave, so
  // that a clean end between requests is told apart from a request that
  // the end of input cut short.
  class EndAwareSource final : public valuestream::Source {
   public:
    explicit EndAwareSource(valuestream::Source& in) : in_(in) {}
    core::Result<size_t> Read(char* dst, size_t n) override;
    bool ended() const { return ended_; }
    uint64_t consumed() const { return consumed_; }

   private:
    valuestream::Source& in_;
    bool ended_ = false;
    uint64_t consumed_ = 0;
  };

  EndAwareSource in_;
  valuestream::Decoder decoder_;
  valuestream::Encoder encoder_;
  types::GetVersionResponse version_;
  BindingsFn bindings_;
};

}  // namespace du_zave
