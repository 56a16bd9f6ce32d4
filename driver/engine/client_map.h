// What one client (a wave stream or the ASIO service) hands to the engine
// when it attaches: its endpoint per unit channel, or none, and whether the
// map is linked into the mixer. The engine changes Attached under its
// stream lock; the client owns the map and its endpoints and keeps them
// alive while attached.
#pragma once

#include <wdm.h>

#include "driver/engine/channel_endpoint.h"

inline constexpr ULONG kEngineRenderChannels = 4;
inline constexpr ULONG kEngineCaptureChannels = 10;

struct ENGINE_CLIENT_MAP {
  CChannelEndpoint* Render[kEngineRenderChannels];
  CChannelEndpoint* Capture[kEngineCaptureChannels];
  LONG Attached;
};
