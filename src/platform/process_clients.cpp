#include "platform/process_clients.h"

#include <X11/extensions/XRes.h>
#include <X11/extensions/record.h>

#include <algorithm>
#include <utility>

#include "platform/x11_support.h"

namespace corvala::x11 {

std::vector<XID> clients_of_process(Display* own, XID resource, std::span<const XID> ours) {
  const XID mask = XRecordIdBaseMask(own);
  const XID owner = resource & mask;
  std::vector<XID> clients{owner};
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(own, &event_base, &error_base)) return clients;

  auto query = [&](XResClientIdSpec spec) {
    std::vector<std::pair<XID, pid_t>> found;
    long count = 0;
    XResClientIdValue* ids = nullptr;
    clear_error();
    if (XResQueryClientIds(own, 1, &spec, &count, &ids) == Success && last_error() == 0) {
      for (long i = 0; i < count; ++i) {
        const pid_t pid = XResGetClientPid(&ids[i]);
        if (pid > 0) found.emplace_back(ids[i].spec.client & mask, pid);
      }
    }
    XResClientIdsDestroy(count, ids);
    return found;
  };
  const auto own_ids = query({resource, XRES_CLIENT_ID_PID_MASK});
  if (own_ids.empty()) return clients;
  const pid_t pid = own_ids.front().second;
  for (const auto& [client, client_pid] : query({0, XRES_CLIENT_ID_PID_MASK})) {
    const bool is_ours = std::find(ours.begin(), ours.end(), client) != ours.end();
    if (client_pid == pid && client != owner && !is_ours) clients.push_back(client);
  }
  return clients;
}

}  // namespace corvala::x11
