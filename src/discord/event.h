// Event: one delivered event or notification, as handlers receive it. It
// pairs the name it was delivered under with a shared, read-only record, so
// that every handler thread of one delivery reads the same record without
// copying it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace discord {

// Names under which the client's own notifications are delivered. Discord's
// event names are upper case, so these can never collide with them.
inline constexpr std::string_view kConnectedEvent = "connected";
inline constexpr std::string_view kDisconnectedEvent = "disconnected";
inline constexpr std::string_view kRateLimitEvent = "rate limit";
inline constexpr std::string_view kRawEnvelopeEvent = "raw envelope";
// Handlers filed under this name receive every event and notification.
inline constexpr std::string_view kCatchAllEvent = "*";

class Event {
 public:
  template <class T>
  static Event Make(std::string name, std::shared_ptr<const T> record) {
    return Event(std::move(name), typeid(T), std::move(record));
  }

  const std::string& name() const { return name_; }
  // The record when it is of kind T, else null.
  template <class T>
  const T* As() const {
    return type_ == std::type_index(typeid(T)) ? static_cast<const T*>(record_.get()) : nullptr;
  }

 private:
  Event(std::string name, const std::type_info& type, std::shared_ptr<const void> record)
      : name_(std::move(name)), type_(type), record_(std::move(record)) {}

  std::string name_;
  std::type_index type_;
  std::shared_ptr<const void> record_;
};

}  // namespace discord
