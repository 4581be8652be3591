// The projector's plain passes, and the choice of form (see pass.hpp).
#include "tavo/pass.hpp"

#include "ground/vector_forms.hpp"
#include "tavo/pass_kernel.hpp"

namespace qor::tavo_pass {
namespace {

// The vector forms this build has.
#if defined(QOR_TAVO_PASS_VECTOR)
constexpr VectorForms<Normalisation> kNormalisations{normalise_avx2};
constexpr VectorForms<Projection> kProjections{project_avx2};
#else
constexpr VectorForms<Normalisation> kNormalisations{};
constexpr VectorForms<Projection> kProjections{};
#endif

}  // namespace

void normalise(VectorIsa isa, const Normalisation& n) noexcept {
    if (!kNormalisations.run(isa, n)) normalise_all<1>(n);
}

void project(VectorIsa isa, const Projection& p) noexcept {
    if (!kProjections.run(isa, p)) project_all<1>(p);
}

VectorIsa unit_here() noexcept { return kProjections.unit_here(); }

void normalise(const Normalisation& n) noexcept { normalise(unit_here(), n); }

void project(const Projection& p) noexcept { project(unit_here(), p); }

}  // namespace qor::tavo_pass
