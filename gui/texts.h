#pragma once
// The short texts the desktop program shows for the engine's results: sizes, percentages,
// times, the image list's columns and hints, the volume rows and the progress line. Every
// text is translated. Callers hold the runner's lock or own the records they pass.
#include <cstdint>
#include <string>

#include "engine/trim/jobs.h"

namespace pelmor::gui {

std::string FormatSize(int64_t bytes);
std::string FormatPercent(int64_t part, int64_t whole);
std::string FormatDuration(int64_t seconds);
std::string CapitaliseFirst(const std::string& text, bool flag);
std::string CountText(int64_t count);
std::string ImagesLabel(const TImageItemList& items);
std::string ReasonLabel(TReasonKind kind);
// The decimal separator of sizes: the user's locale's (LocaleDecimalSeparator) unless set;
// an empty one goes back to the locale's.
void SetDecimalSeparator(std::string separator);
// The decimal separator of the environment's numeric locale; "." when it cannot be loaded.
std::string LocaleDecimalSeparator();

// Image rows.
std::string TypeText(const TImageItem& item);
std::string SizeText(const TImageItem& item);
std::string SavingsText(const TImageItem& item, const TDiscardSelection& discards);
double StatusProgress(const TImageItem& item, const TActivity& activity);
std::string StatusText(const TImageItem& item, const TActivity& activity, const TDiscardSelection& discards);
double BarFraction(int64_t a, int64_t b);
int32_t StatusIconIndex(const TImageItem& item, const TDiscardSelection& discards);
std::string HintText(const TImageItem& item);

// Volume rows.
std::string VolumeNameText(const TVolumeReport& volume);
std::string VolumeTypeText(const TVolumeReport& volume);
std::string VolumeSizeText(const TVolumeReport& volume);
std::string DiscardableText(const TDiscardable& discardable);
std::string VolumeStatusText(const TVolumeReport& volume, bool longForm);
int32_t VolumeIconIndex(const TVolumeReport& volume);

// The throughput of the running trim, sampled by the poll timer.
struct TRateState {
  const TImageItem* Item = nullptr;
  int32_t Phase = 0;
  int64_t LastDone = 0;
  uint64_t LastTick = 0;
  int64_t Rate = 0;       // bytes a second; 0 until measured
  int64_t Remaining = 0;  // seconds; 0 until measured
};
void UpdateRate(TRateState& state, const TActivity& activity, uint64_t nowMs);
std::string ProgressLine(const TActivity& activity, int64_t rate, int64_t remaining);

}  // namespace pelmor::gui
