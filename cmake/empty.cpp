// Keeps a bundle archive valid even when no module is present yet.
namespace { [[maybe_unused]] int norva_bundle_anchor; }
