#pragma once
// A job on its way in: the seat it takes among the jobs in flight and, with a store, its
// row's insert, under way while the daemon is asked for its containers (the POST then waits
// for the slower of the two, not for both in turn). An admission that is dropped without its
// job being entered gives its seat back and takes its row out of the store again.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/concurrent_channel.hpp"

namespace skiff::jobs {

class Admission;

// Whoever admits jobs (the registry): told when an admission is dropped before its job was
// entered, so that its seat and row are given back.
class AdmissionOwner {
 public:
  virtual void abandon(Admission& admission) = 0;

 protected:
  ~AdmissionOwner() = default;
};

class Admission {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

  Admission(AdmissionOwner& owner, std::string id, std::shared_ptr<Channel> insert)
      : owner_(&owner), id_(std::move(id)), insert_(std::move(insert)) {}
  Admission(Admission&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), id_(std::move(other.id_)), insert_(std::move(other.insert_)) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission();

  // Once the row is durable: nothing, or why the store did not take it. Nothing at once
  // without a store.
  boost::asio::awaitable<std::optional<std::string>> stored();
  const std::string& id() const { return id_; }
  bool hasRow() const { return insert_ != nullptr; }

 private:
  friend class Registry;
  // The job was entered: its seat and row are its own from now on.
  void handOver() { owner_ = nullptr; }

  AdmissionOwner* owner_;
  std::string id_;
  std::shared_ptr<Channel> insert_;  // null without a store
};

}  // namespace skiff::jobs
