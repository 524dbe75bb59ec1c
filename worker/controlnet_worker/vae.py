"""VAE tiling for large pictures: the decoder's full-resolution activations are what outgrows a
GPU's memory first (at 4K an SD 1.5 VAE wants several GB), so above TILE_ABOVE pixels the VAE
decodes (and encodes) in overlapping tiles. Tiles are blended at their seams, so a tiled picture
differs a little from an untiled one: the record says which it was.

Slicing is not used: it splits a batch, and the worker makes one picture per call."""

MODES = ("auto", "on", "off")
TILE_ABOVE = 1920 * 1080  # pixels; 1080p itself decodes whole
TILE = 512  # pixels a tile, at least (SD 1.5's own); a VAE trained larger keeps its size


def check_mode(mode):
    if mode not in MODES:
        raise ValueError("--vae-tiling %s: not one of %s" % (mode, ", ".join(MODES)))
    return mode


def set_tiling(vae, scale_factor, width, height, mode):
    """Turns tiling on or off on `vae` (shared by every pipeline of its base, so set per job)
    for a width x height picture. Returns the tiling as the record gives it, None when off."""
    if not (mode == "on" or mode == "auto" and width * height > TILE_ABOVE):
        vae.disable_tiling()
        return None
    own = vae.config.sample_size
    own = own[0] if isinstance(own, (list, tuple)) else own
    sample = max(int(own), TILE)
    vae.tile_sample_min_size = sample
    vae.tile_latent_min_size = sample // scale_factor
    vae.enable_tiling()
    return {"tile_sample_min_size": vae.tile_sample_min_size,
            "tile_latent_min_size": vae.tile_latent_min_size,
            "tile_overlap_factor": vae.tile_overlap_factor}
