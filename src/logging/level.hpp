#pragma once

namespace skiff::logging {

// Most severe first; a logger writes a line whose level is at or above its threshold.
enum class Level { panic, fatal, error, warning, info, debug };

}  // namespace skiff::logging
