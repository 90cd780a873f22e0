#pragma once
// Where a job stands, the one word for it everywhere: the store's rows, the registry's
// outcomes and the status query all say it with this type.

namespace skiff::store {

enum class JobState {
  running,   // accepted, its steps not yet over (names marked landed may be linked by now)
  failed,    // ended with a failure, to collect
  finished,  // every name linked: a success, to collect
};

}  // namespace skiff::store
