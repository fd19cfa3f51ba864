#pragma once
/// Parameter storage of an element: a dense table indexed by the KWD index with a presence mask.
/// Absent keys hold 0.0, so the read rule "a parameter the element does not carry reads as 0.0" is a
/// single load and a read never writes (particle passes read it from several threads at once).
///
/// Every write (through operator[], insert_or_assign, erase, clear or an assignment) moves the map to a
/// new version, so that values an element derives from its parameters and keeps between calls can
/// tell whether they still belong to the parameters they were made from.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "vocabulary/field_names.hpp"

namespace zolvex {

class ParamMap {
public:
    ParamMap() = default;
    ParamMap(const ParamMap&) = default;
    /// Takes the values and presence of `other` and moves to a version this map never had before.
    ParamMap& operator=(const ParamMap& other) noexcept {
        const std::uint64_t next = (version_ > other.version_ ? version_ : other.version_) + 1;
        values_ = other.values_;
        present_ = other.present_;
        version_ = next;
        return *this;
    }

    /// The version of the values: it changes with every write and never returns to an earlier value,
    /// and is never 0.
    std::uint64_t version() const noexcept { return version_; }

    /// Value of `key`, 0.0 when absent or not a KWD index. Never inserts.
    double get(int key) const noexcept {
        return static_cast<unsigned>(key) < static_cast<unsigned>(KWD_COUNT) ? values_[key] : 0.0;
    }
    /// Reference to the value of `key`, inserting 0.0 when absent (std::map semantics).
    /// The reference may be written: the map counts the call as a write.
    double& operator[](int key) {
        check(key);
        ++version_;
        present_ |= bit(key);
        return values_[key];
    }
    void insert_or_assign(int key, double value) { (*this)[key] = value; }
    /// Counts a write made through a reference that operator[] handed out earlier.
    void note_write() noexcept { ++version_; }
    /// Value of a present key; std::out_of_range otherwise.
    double at(int key) const {
        if (!count(key)) throw std::out_of_range("ParamMap::at: key not present");
        return values_[key];
    }
    std::size_t count(int key) const noexcept {
        return static_cast<unsigned>(key) < static_cast<unsigned>(KWD_COUNT) && (present_ & bit(key)) ? 1 : 0;
    }
    std::size_t erase(int key) noexcept {
        if (!count(key)) return 0;
        ++version_;
        present_ &= ~bit(key);
        values_[key] = 0.0;
        return 1;
    }
    void clear() noexcept {
        ++version_;
        present_ = 0;
        values_.fill(0.0);
    }
    std::size_t size() const noexcept { return static_cast<std::size_t>(std::popcount(present_)); }
    bool empty() const noexcept { return present_ == 0; }
    /// Equal values and presence; the versions do not enter.
    bool operator==(const ParamMap& o) const noexcept { return present_ == o.present_ && values_ == o.values_; }

    /// Iteration over the present keys in index order, yielding (key, value) pairs.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<int, double>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;
        const_iterator() = default;
        const_iterator(const ParamMap* map, int key) : map_(map), key_(key) { skip(); }
        value_type operator*() const { return {key_, map_->values_[key_]}; }
        const_iterator& operator++() {
            ++key_;
            skip();
            return *this;
        }
        const_iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        bool operator==(const const_iterator& o) const { return key_ == o.key_; }

    private:
        void skip() {
            while (key_ < KWD_COUNT && !(map_->present_ & bit(key_))) ++key_;
        }
        const ParamMap* map_ = nullptr;
        int key_ = KWD_COUNT;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, KWD_COUNT}; }

private:
    /// One presence bit per KWD row.
    using Mask = std::uint32_t;
    static_assert(KWD_COUNT <= std::numeric_limits<Mask>::digits,
                  "the parameter presence mask needs one bit per element keyword: widen Mask");

    static constexpr Mask bit(int key) { return Mask{1} << key; }
    static void check(int key) {
        if (static_cast<unsigned>(key) >= static_cast<unsigned>(KWD_COUNT))
            throw std::out_of_range("element parameter key outside the KWD table");
    }
    std::array<double, KWD_COUNT> values_{};
    Mask present_ = 0;
    std::uint64_t version_ = 1;
};

} // namespace zolvex
