# The fuzzer's callback module: counts the calls and keeps nothing else.
setups = 0
buckets = 0
finished = 0


def render_setup(*args):
    global setups
    setups += 1


def receive_bucket(*args):
    global buckets
    buckets += 1


def render_finished(*args):
    global finished
    finished += 1
