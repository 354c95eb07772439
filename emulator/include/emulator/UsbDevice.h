// A device on the emulated USB bus, as the usbscan layer sees it: a control
// pipe, a bulk-out pipe (2), a bulk-in pipe (1) that is a queue of transfer
// units, and an interrupt pipe whose records the wait-on-device-event request
// takes.  Every call is non-blocking; the bus server keeps the requests that
// have to wait and retries them when the device signals a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace px::emu {

// Pipe numbers as usbscan names them.
inline constexpr uint32_t kPipeBulkIn = 1;
inline constexpr uint32_t kPipeBulkOut = 2;
inline constexpr uint32_t kPipeInterrupt = 0;

struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t release = 0;
  std::string manufacturer;
  std::string product;
  std::string serial;
  uint8_t speed = 2;  // as the hub reports it: 0 low, 1 full, 2 high speed
};

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
};

// Outcome of one transfer, in the system error numbers the usbscan layer
// reports: 0 done, 31 stalled pipe, 1167 device gone.
enum class UsbStatus : uint32_t { kOk = 0, kStall = 31, kGone = 1167 };

// What a bulk-in or interrupt take found.
struct TakeResult {
  UsbStatus status = UsbStatus::kOk;
  bool ready = false;        // a unit (or record) was taken
  uint64_t retryAtMs = 0;    // not ready, but a delayed unit is due then (0: none)
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual UsbIdentity Identity() const = 0;

  // A control transfer.  Host-to-device requests carry `out`; device-to-host
  // requests fill `in` with at most wLength bytes.
  virtual UsbStatus Control(const SetupPacket& setup, std::span<const uint8_t> out,
                            std::vector<uint8_t>* in) = 0;
  // A write on bulk out; `accepted` is the number of bytes the device took.
  virtual UsbStatus BulkOut(std::span<const uint8_t> data, size_t* accepted) = 0;
  // Takes from the head unit of bulk in at most into.size() bytes into
  // `into`, and says how many in `taken` (short-packet semantics: a read
  // ends with its unit; units never merge).  `into` is the host's buffer
  // when the host is in this process, so the device writes its data there
  // and nowhere else.
  virtual TakeResult TakeBulkIn(std::span<uint8_t> into, size_t* taken) = 0;
  // The same into a vector cut to what was taken.
  TakeResult TakeBulkIn(size_t max, std::vector<uint8_t>* out) {
    out->resize(max);
    size_t taken = 0;
    TakeResult r = TakeBulkIn(std::span<uint8_t>(*out), &taken);
    out->resize(taken);
    return r;
  }
  // Takes the oldest interrupt record, cut to `max` bytes.
  virtual TakeResult TakeEvent(size_t max, std::vector<uint8_t>* out) = 0;
  // Reset pipe: clears a stall and discards what the pipe holds.
  virtual void ResetPipe(uint32_t pipe) = 0;
  // The host abandoned what it was doing on a pipe (cancel I/O).
  virtual void PipeCancelled(uint32_t pipe) = 0;

  // The bus calls this when the device is unplugged and plugged in again.
  virtual void Unplugged() = 0;
  virtual void PluggedIn() = 0;

  // Called (without the device's lock held) whenever a take may now succeed.
  void SetChangeListener(std::function<void()> fn) { listener_ = std::move(fn); }

  // Control commands of the device (the emulator's control command); false
  // for a verb it does not know.
  virtual bool Control(const std::string& verb, const std::vector<std::string>& args,
                       std::string* out) = 0;

 protected:
  void NotifyChange() {
    if (listener_) listener_();
  }

 private:
  std::function<void()> listener_;
};

// Milliseconds on the emulator's clock: the platform's scalable tick count,
// so that a test running at a time scale sees delays and time-outs shrink.
uint64_t EmuNowMs();
// Microseconds on the same clock (its performance counter), for time stamps
// finer than a tick.
uint64_t EmuNowMicros();

}  // namespace px::emu
