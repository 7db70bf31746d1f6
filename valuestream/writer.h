// The value stream writer. One Encoder per stream: it remembers which type
// ids it has given and which definitions it has sent, so it must live as
// long as the stream.
//
//   valuestream::FdSink out(1);
//   valuestream::Encoder enc(out);
//   if (auto err = enc.Encode(reply)) ...   // err->message() says why
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error/error.h"
#include "valuestream/format.h"
#include "valuestream/io.h"
#include "valuestream/type.h"
#include "valuestream/value.h"

namespace valuestream {

class Encoder {
 public:
  // `sink` must outlive the Encoder. Bodies of `max_body` bytes or more are
  // refused (tests lower the limit).
  explicit Encoder(Sink& sink, uint64_t max_body = kMaxMessageBody);

  // Writes one top-level value: first, each as a message of its own, the
  // definitions of the types it needs that this stream has not seen, then
  // the value message. Any value can be written, envelopes included; an
  // envelope whose concrete type is new ends its first message right after
  // that type's definition, the way agents write their first request of a
  // kind. Thread-safe: one Encode at a time, so a value's messages stay
  // together.
  //
  // Fails, before anything is written, on a value without a type, a value
  // whose shape does not match its type, a null pointer at top level, in an
  // envelope or as a list or map element, and a record type whose fields
  // are all untransmitted. Fails with "message too big" for a body of
  // max_body bytes or more, and with the sink's error; a definition whose
  // write failed is sent again with the next value that needs it.
  [[nodiscard]] core::MaybeError Encode(const Value& value);

  // The id given to `type` on this stream, giving one if needed (for
  // tests and tools that inspect a stream).
  int32_t TypeId(const Type* type);

 private:
  core::MaybeError Check(const Value& v, const Type* want, bool pointer_may_be_null);
  core::MaybeError CheckTypes(const Type* t);
  int32_t IdOf(const Type* t);
  int32_t IdOfPart(const Type* t);
  void Describe(const Type* t);
  core::MaybeError SendType(std::string* writer, std::string* buf, const Type* t);
  core::MaybeError WriteMessage(std::string* writer, std::string* buf);
  core::MaybeError EncodeTop(std::string* buf, const Value& v);
  core::MaybeError EncodeStruct(std::string* buf, const Value& v);
  core::MaybeError EncodeElem(std::string* buf, const Value& v);
  core::MaybeError EncodeInterface(std::string* buf, const Value& v);

  std::mutex mu_;
  Sink& sink_;
  uint64_t max_body_;
  int32_t next_id_ = kFirstUserId;
  std::map<const Type*, int32_t> ids_;
  std::set<const Type*> describing_;
  std::set<const Type*> sent_;
  // Per Encode: types walked for definitions, record types checked, and
  // the stack of places messages go (nullptr: the sink; otherwise the
  // enclosing envelope's buffer).
  std::set<const Type*> walked_;
  std::set<const Type*> checked_;
  // Definitions placed inside an enclosing envelope's buffer: they count as
  // sent only once the top-level message holding them has been written.
  std::set<const Type*> pending_;
  std::vector<std::string*> writers_;
};

}  // namespace valuestream
