#include "price_blocks.hpp"

#include <cstring>
#include <type_traits>

namespace qor::python {

namespace {

bool is_contiguous(const py::array& a) {
    return (a.flags() & (py::array::c_style | py::array::f_style)) != 0;
}

// Reads the array as it lies when it holds T: in place at T's alignment;
// with Unaligned::defer, when contiguous and not empty, through an aligned
// copy of its bytes made by the caller.
template <class T>
bool read_as_is(const py::array& a, int axis, Unaligned unaligned, PriceView& view) {
    std::optional<Block<const T>> block = in_place<T>(a, axis);
    if (!block && unaligned == Unaligned::defer && is_contiguous(a) && a.size() > 0) {
        block = layout<T>(a, axis, nullptr);
        if (block) {
            view.unaligned = {static_cast<const std::byte*>(a.data()),
                              static_cast<std::size_t>(a.nbytes())};
        }
    }
    if (!block) return false;
    view.block = *block;
    view.keep = a;
    return true;
}

}  // namespace

PriceView price_view(py::handle prices, int ndim, int axis, Unaligned unaligned) {
    PriceView view;
    if (py::isinstance<py::array>(prices) && !is_masked_array(prices)) {
        const auto a = py::reinterpret_borrow<py::array>(prices);
        if (a.ndim() == ndim && !read_as_is<double>(a, axis, unaligned, view)) {
            read_as_is<float>(a, axis, unaligned, view);
        }
    }
    if (!view.keep) {
        const Floats cast = to_floats(prices, "prices", ndim);
        view.block = *in_place<float>(cast, axis);
        view.keep = cast;
    }
    const auto a = py::reinterpret_borrow<py::array>(view.keep);
    view.shape.assign(a.shape(), a.shape() + ndim);
    return view;
}

PriceBlock aligned_copy(const PriceView& view, std::byte* scratch) {
    return std::visit(
        [&](auto b) -> PriceBlock {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(b.data)>>;
            // memcpy begins the lifetime of the items it copies into the
            // scratch bytes and gives the pointer to them.
            b.data = static_cast<const T*>(
                std::memcpy(scratch, view.unaligned.data(), view.unaligned.size()));
            return b;
        },
        view.block);
}

Result result_like(const PriceView& prices, int axis) {
    Result r{Floats(prices.shape), {}};
    float* data = r.array.mutable_data();
    if (prices.shape.size() == 1) {
        r.block = column_major(data, prices.bars(), 1);
    } else if (axis == 0) {
        r.block = row_major(data, prices.bars(), prices.series());
    } else {
        r.block = column_major(data, prices.bars(), prices.series());
    }
    return r;
}

}  // namespace qor::python
