#include "du-zave/request_loop.h"

#include "log/log.h"

namespace du_zave {

core::Result<size_t> RequestLoop::EndAwareSource::Read(char* dst, size_t n) {
  auto r = in_.Read(dst, n);
  // A failing read is treated like the end: it would fail again at once.
  if (!r.ok() || *r == 0) {
    ended_ = true;
  } else {
    consumed_ += *r;
  }
  return r;
}

RequestLoop::RequestLoop(valuestream::Source& in, valuestream::Sink& out,
                         types::GetVersionResponse version, BindingsFn bindings)
    : in_(in),
      decoder_(in_),
      encoder_(out),
      version_(std::move(version)),
      bindings_(std::move(bindings)) {
  decoder_.Register(types::RegisteredName("GetProcessBindingsArgs"),
                    types::GetProcessBindingsArgsType());
  decoder_.Register(types::RegisteredName("GetVersionArgs"), types::GetVersionArgsType());
}

bool RequestLoop::ServeOne() {
  const uint64_t before = in_.consumed();
  auto request = decoder_.DecodeEnvelope(types::ZrProcType());
  if (!request.ok()) {
    // Once the input has ended every further read ends at once: stop here
    // rather than log the same failure without pause. An end before the
    // first byte of a request is the agent's normal way of stopping the
    // helper; a request begun (a definition, the first message of a split
    // envelope) and not finished is reported.
    bool clean_end = in_.ended() && in_.consumed() == before && request.error().message() == "EOF";
    if (!clean_end) logging::Warnf("Decoding failed: %s", request.error());
    return !in_.ended();
  }

  valuestream::Value reply;
  if (request->type == types::GetProcessBindingsArgsType()) {
    auto args = types::ProcessBindingsArgsFrom(request->value);
    reply = types::ToValue(bindings_(args.Pid, args.Ppid, args.NameForLog, args.SortBinds));
  } else if (request->type == types::GetVersionArgsType()) {
    reply = types::ToValue(version_);
  } else {
    logging::Warnf("Unsupported type: %T", request->kind());
    return true;
  }
  if (core::MaybeError err = encoder_.Encode(reply); err.failed())
    logging::Warnf("Encoding failed: %s", err.error());
  return true;
}

}  // namespace du_zave
