// What the host state needs from modules that are not in the tree yet, in the shape they
// will have: the wake agent. It goes away when its module arrives.
#pragma once

namespace quorvane::host {

// The wake agent a registration loop starts (wake access for viewers, signed grants).
class WakeAgent;

}  // namespace quorvane::host
