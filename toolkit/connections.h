#pragma once
// The signal handlers a window connects to its own widgets. GTK still sends focus-out,
// toggled and changed to widgets that are being torn down, so a handler that reaches into
// the window must be cut before the window's members go: DisconnectAll, which the
// destructor runs too, ends every handler kept here.
#include <sigc++/connection.h>

#include <cstddef>
#include <vector>

namespace pelmor::toolkit {

class TConnections {
 public:
  TConnections() = default;
  TConnections(const TConnections&) = delete;
  TConnections& operator=(const TConnections&) = delete;
  ~TConnections() { DisconnectAll(); }

  TConnections& operator+=(const sigc::connection& connection) {
    list_.push_back(connection);
    return *this;
  }
  void DisconnectAll() {
    for (sigc::connection& connection : list_) connection.disconnect();
    list_.clear();
  }
  // Handlers still connected.
  size_t Connected() const {
    size_t count = 0;
    for (const sigc::connection& connection : list_) count += connection.connected() ? 1 : 0;
    return count;
  }

 private:
  std::vector<sigc::connection> list_;
};

}  // namespace pelmor::toolkit
