#include "price_blocks.hpp"

namespace qor::python {

PriceView price_view(py::handle prices, int ndim, int axis) {
    PriceView view;
    if (py::isinstance<py::array>(prices) && !is_masked_array(prices)) {
        const auto a = py::reinterpret_borrow<py::array>(prices);
        if (a.ndim() == ndim) {
            if (auto b = in_place<double>(a, axis))
                view.block = *b, view.keep = a;
            else if (auto f = in_place<float>(a, axis))
                view.block = *f, view.keep = a;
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
