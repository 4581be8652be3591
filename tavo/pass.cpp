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

void normalise_plain(const Normalisation& n) noexcept { normalise_all<1>(n); }

void project_plain(const Projection& p) noexcept { project_all<1>(p); }

}  // namespace

void normalise(VectorIsa isa, const Normalisation& n) noexcept {
    if (!kNormalisations.run(isa, n)) normalise_plain(n);
}

void project(VectorIsa isa, const Projection& p) noexcept {
    if (!kProjections.run(isa, p)) project_plain(p);
}

VectorIsa unit_here() noexcept { return kProjections.unit_here(); }

// The forms that run here, picked on the first call of each.
void normalise(const Normalisation& n) noexcept {
    static const auto form = kNormalisations.form_or(vector_isa(), normalise_plain);
    form(n);
}

void project(const Projection& p) noexcept {
    static const auto form = kProjections.form_or(vector_isa(), project_plain);
    form(p);
}

}  // namespace qor::tavo_pass
