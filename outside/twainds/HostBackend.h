// The scanner as the data source reaches it: through the in-process scanner
// object (halinproc) of the first present scanner whose class key names
// this data source's file, and that key's host, as any application does
// (pxclient's HalClient and HalJob).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "HalClient.h"
#include "ScanBackend.h"

class HostBackend : public ScanBackend {
 public:
  // `ownFile`: this data source's file, as the class keys name it.
  explicit HostBackend(std::wstring ownFile) : ownFile_(std::move(ownFile)) {}
  ~HostBackend() override;

  TW_UINT16 Open() override;
  void Close() override;
  TW_UINT16 PaperLoaded(bool* loaded) override;
  std::vector<uint32_t> Resolutions() override { return {200, 300, 600}; }
  TW_UINT16 StartJob(const DsScanSettings& settings) override;
  TW_UINT16 NextSide(DsSide* side, bool* endOfJob, SideProgress* progress = nullptr) override;
  bool SideMayFollow() override { return !sides_.empty() || (job_ && !jobEnded_); }
  void EndJob() override;

  // The settings document a scan with these settings sends: the current
  // document with the choices applied; empty, with the reason, when the
  // document does not offer them.
  static std::string EditSettings(const std::string& current, const DsScanSettings& settings, std::string* error);
  // The condition code of a host result or a driver error code.
  static TW_UINT16 ConditionOf(HRESULT hr, LONG driverError);

 private:
  using SideKey = std::pair<uint32_t, bool>;  // (page, back): the order sides are handed in
  void Arrived(const pxscan::PageAssembler::Arrival& arrival);
  // The side handed next, once the assembler has begun it (null before).
  const pxscan::SideImage* NextInAssembler();
  void HandOnRows(SideProgress* progress, bool* begun);
  void Handed(SideKey side);

  std::wstring ownFile_;
  bool comReady_ = false;
  std::unique_ptr<pxscan::HalClient> client_;
  std::unique_ptr<pxscan::HalJob> job_;
  bool duplex_ = false;
  std::deque<pxscan::SideImage> sides_;  // whole, not yet handed
  bool jobEnded_ = false;
  // The sides the assembler has begun, as their blocks arrive, and whether
  // their bytes came in order.  A side is looked up in the assembler by its
  // number whenever it is read: a page dropped there is gone here too.
  struct Live {
    bool inOrder = true;
  };
  std::map<SideKey, Live> live_;
  // The last side handed (a side handed once it ended is skipped when its
  // page comes out whole).
  bool anyHanded_ = false;
  SideKey handed_{0, false};
  // The side whose rows go on to a reader as they arrive, and the bytes of
  // it handed so far.
  struct Streamed {
    bool on = false;
    SideKey side{0, false};
    size_t given = 0;
  };
  Streamed streamed_;
  std::vector<uint8_t> rows_;  // rows turned to TWAIN's colour order
};
