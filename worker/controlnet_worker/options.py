"""The engine's settings, as `run` and `serve` both take them on the command line."""


def add_engine_arguments(parser):
    parser.add_argument("--device", default="auto", choices=("auto", "cpu", "cuda", "mps"))
    parser.add_argument("--precision", default="auto", choices=("auto", "fp32", "fp16"))
    parser.add_argument("--cpu-offload", action="store_true")
    parser.add_argument("--single-file-config", metavar="FOLDER",
                        help="diffusers folder with the configs a single-file modelId lacks")
    parser.add_argument("--vae-tiling", default="auto", choices=("auto", "on", "off"),
                        help="decode in tiles (auto: pictures larger than 1920 x 1080)")


def make_engine(args):
    """The Engine the arguments name; ValueError for settings this machine cannot take."""
    from .engine import Engine  # torch and diffusers load here, not at the command's parse
    return Engine(device=args.device, precision=args.precision, cpu_offload=args.cpu_offload,
                  single_file_config=args.single_file_config, vae_tiling=args.vae_tiling)
