// Inside the kernel model: the end-of-context check of extended state saves.
#pragma once

namespace sim {

// Fails when the calling thread still has an extended processor state save
// open; `ending` names what ends ("thread 3 ended", "DPC routine returned").
void VerifyNoOpenExtendedStateSave(const char* ending);

}  // namespace sim
