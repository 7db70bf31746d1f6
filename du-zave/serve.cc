#include "du-zave/serve.h"

#include "du-zave/config_init.h"
#include "du-zave/request_loop.h"
#include "du-zave/self_check.h"
#include "du-zave/split.h"
#include "sys/privileged/ids.h"
#include "sys/ps/process_bindings.h"

namespace du_zave {

types::GetProcessBindingsResponse getProcessBindings(int64_t pid, int64_t ppid,
                                                     const std::string& nameForLog,
                                                     bool sortBinds) {
  types::GetProcessBindingsResponse reply;
  auto found =
      sys::ps::GetProcessBindings(static_cast<sys::ps::ns_pid>(pid), ppid, nameForLog, sortBinds);
  if (found) {
    reply.Bind = found->GetRawBinds();
    reply.Namespace = found->GetNamespace();
  }
  return reply;
}

int Serve(int in_fd, int out_fd) {
  valuestream::FdSource in(in_fd);
  // A reader that ends while the helper waits for a request ends it then,
  // not at the next request; the rest of a late reply is taken at once.
  if (int reader = readerSocket(); reader >= 0) in.Watch(reader, drainReader);
  valuestream::FdSink out(out_fd);
  const auto& cfg = ProgramConfig();
  RequestLoop loop(in, out, types::GetVersionResponse{cfg.Version, cfg.BuildVersion},
                   getProcessBindings);
  while (loop.ServeOne()) ReportNewRefusals();
  return 0;
}

}  // namespace du_zave
