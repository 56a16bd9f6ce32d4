#include "tools/control-fuzz/answers.h"

#include <algorithm>

#include "common/control_codes.h"

namespace controlfuzz {

namespace {

// The status of a name request whose work buffer could not be allocated.
constexpr NTSTATUS kNoWorkBuffer = static_cast<NTSTATUS>(0xFFFFFFFF);

// What each handler answers once the router let its request through (the
// record fits, or the code has none; an ASIO code only at high speed). A
// group that changes its answers updates its rows here.
struct HandlerAnswer {
  ULONG code;
  std::vector<NTSTATUS> statuses;
};

constexpr NTSTATUS kStatusWait1 = static_cast<NTSTATUS>(1);  // a success the ASIO group uses
const std::vector<NTSTATUS> kDoneOrNoRecord = {STATUS_SUCCESS, STATUS_INVALID_PARAMETER};

const HandlerAnswer kHandlerAnswers[] = {
    // Too small for the value it read, or success.
    {IOCTL_DEV_GET_INF_PATH, {STATUS_SUCCESS, STATUS_BUFFER_TOO_SMALL}},
    {IOCTL_DEV_GET_STREAMING_ACTIVE, {STATUS_SUCCESS}},
    {IOCTL_DEV_GET_HOST_CONTROLLER_NAME, {STATUS_SUCCESS}},
    {IOCTL_DEV_GET_CHANNEL_COUNTS, {STATUS_SUCCESS}},
    {IOCTL_DEV_IS_HIGH_SPEED, {STATUS_SUCCESS}},
    {IOCTL_DEV_SET_OPTION, {STATUS_INVALID_PARAMETER}},
    {IOCTL_DEV_GET_RESERVED, {STATUS_SUCCESS}},
    {IOCTL_CLK_GET_DRIVER_RATE_COMPAT, {STATUS_SUCCESS}},
    // The ASIO group: a code that reads its record refuses a request
    // without one; a refused open, rate or range is an invalid parameter.
    {IOCTL_ASIO_OPEN, kDoneOrNoRecord},
    {IOCTL_ASIO_CLOSE, kDoneOrNoRecord},
    {IOCTL_ASIO_DISPOSE_BUFFERS, {STATUS_SUCCESS}},
    {IOCTL_ASIO_GET_LATENCIES, kDoneOrNoRecord},
    {IOCTL_ASIO_RESERVED1, {STATUS_INVALID_PARAMETER}},
    {IOCTL_ASIO_GET_BUFFER_SIZE, kDoneOrNoRecord},
    {IOCTL_ASIO_RESERVED2, {STATUS_INVALID_PARAMETER}},
    {IOCTL_ASIO_GET_SAMPLE_SIZE, kDoneOrNoRecord},
    {IOCTL_ASIO_GET_SAMPLE_POSITION, kDoneOrNoRecord},
    {IOCTL_ASIO_CREATE_BUFFERS, kDoneOrNoRecord},
    // The unit's own answer to the vendor request, as the USB stack gives it.
    {IOCTL_ASIO_SEND_VENDOR_VALUE, {STATUS_SUCCESS, STATUS_INVALID_PARAMETER, STATUS_UNSUCCESSFUL}},
    {IOCTL_ASIO_REGISTER_EVENTS, kDoneOrNoRecord},
    {IOCTL_ASIO_UNREGISTER_EVENTS, kDoneOrNoRecord},
    {IOCTL_ASIO_SYNC_BUS_TIME, kDoneOrNoRecord},
    {IOCTL_ASIO_SET_CLIENT_INFO, kDoneOrNoRecord},
    {IOCTL_ASIO_GET_CLIENT_INFO, kDoneOrNoRecord},
    {IOCTL_ASIO_NOP, {STATUS_SUCCESS}},
    {IOCTL_DEV_GET_SETTINGS, {STATUS_SUCCESS}},
    {IOCTL_DEV_SET_SETTINGS, {STATUS_SUCCESS}},
    {IOCTL_DEV_GET_SETTINGS_CHANGE_FLAGS, {STATUS_SUCCESS}},
    {IOCTL_CLK_GET_ACTIVE_RATE, {STATUS_SUCCESS}},
    {IOCTL_CLK_GET_DRIVER_RATE, {STATUS_SUCCESS}},
    // A rate the controller refuses.
    {IOCTL_CLK_SET_DRIVER_RATE, {STATUS_SUCCESS, STATUS_INVALID_HANDLE}},
    {IOCTL_CLK_IS_RATE_SELECTABLE, {STATUS_SUCCESS}},
    {IOCTL_CLK_GET_STATUS, {STATUS_SUCCESS}},
    {IOCTL_CLK_GET_ASIO_ACTIVE, {STATUS_SUCCESS}},
    {IOCTL_CLK_GET_WDM_ACTIVE, {STATUS_SUCCESS}},
    {IOCTL_ASIO_SET_SAMPLE_RATE, kDoneOrNoRecord},
    // Status 1 with the engine's rate when the rate cannot be used.
    {IOCTL_ASIO_CAN_SAMPLE_RATE, {STATUS_SUCCESS, kStatusWait1, STATUS_INVALID_PARAMETER}},
    {IOCTL_ASIO_FETCH_EVENT_FLAGS, kDoneOrNoRecord},
    {IOCTL_ASIO_GET_SAMPLE_RATE, kDoneOrNoRecord},
    {IOCTL_DEV_GET_FIRMWARE_VERSION, {STATUS_SUCCESS}},
    // Status 1 with the flag; success without a record.
    {IOCTL_ASIO_GET_CLOCK_FLAG, {STATUS_SUCCESS, kStatusWait1}},
    {IOCTL_DEV_GET_FIRMWARE_VERSION_DECIMAL, {STATUS_SUCCESS}},
};

const HandlerAnswer* HandlerAnswerFor(ULONG code) {
  for (const HandlerAnswer& answer : kHandlerAnswers)
    if (answer.code == code) return &answer;
  return nullptr;
}

// The router's answer, or the handler's when the router lets it through.
Expectation RoutedAnswer(const FuzzRequest& request, const Situation& situation) {
  Expectation expected;
  const CONTROL_CODE_INFO* info = ControlCodeInfo(request.code);
  if (info == nullptr) {
    expected.statuses = {STATUS_INVALID_PARAMETER};
    return expected;
  }
  if (info->Group == CONTROL_GROUP::Asio && !situation.highSpeed) {
    expected.statuses = {STATUS_NOT_IMPLEMENTED};
    return expected;
  }
  const ULONG record = situation.is32Bit ? info->RecordSize32 : info->RecordSize;
  // Buffered requests get a system buffer of the larger length.
  const bool hasBuffer = std::max(request.inputLength, request.outputLength) > 0;
  if (record != 0 && !hasBuffer && info->Group != CONTROL_GROUP::Asio) {
    expected.statuses = {STATUS_INVALID_HANDLE};
    return expected;
  }
  if (record != 0 && hasBuffer && (request.inputLength < record || request.outputLength < record)) {
    expected.statuses = {STATUS_BUFFER_TOO_SMALL};
    return expected;
  }
  expected.statuses = HandlerAnswerFor(request.code)->statuses;
  if (request.code == IOCTL_DEV_GET_HOST_CONTROLLER_NAME && situation.poolFailing)
    expected.statuses.push_back(kNoWorkBuffer);
  expected.writableBytes = request.code == IOCTL_DEV_GET_INF_PATH ? kInfPathRecordSize : record;
  return expected;
}

}  // namespace

Expectation Expect(const FuzzRequest& request, const Situation& situation) {
  Expectation expected;
  if (situation.removed) {
    // Refused before the router looks at the code.
    expected.statuses = {STATUS_DELETE_PENDING};
  } else {
    expected = RoutedAnswer(request, situation);
  }
  // The request itself (the IRP) may not be allocated.
  if (situation.poolFailing) expected.statuses.push_back(STATUS_INSUFFICIENT_RESOURCES);
  return expected;
}

std::vector<const char*> CodesWithoutAnAnswer() {
  std::vector<const char*> missing;
  for (const CONTROL_CODE_INFO& info : kControlCodeTable)
    if (HandlerAnswerFor(info.Code) == nullptr) missing.push_back(info.Name);
  return missing;
}

}  // namespace controlfuzz
