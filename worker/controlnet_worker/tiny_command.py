HELP = "write the project's tiny random-weight model set into DIR"


def add_arguments(parser):
    parser.add_argument("dir")


def main(args):
    from . import tiny

    paths = tiny.build(args.dir)
    for name, path in paths.items():
        print("%-18s %s" % (name, path))
    return 0
