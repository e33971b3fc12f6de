# A client in Python on the installed module: connects to the server (`consumer server`, or
# any other), reports a paper jam and prints how many reports the server has taken.
import sys

import tavkscannererror

try:
    with tavkscannererror.Client() as client, client.get() as errors:
        taken = errors.report(4711, "paper jam")
        print("client: the server has taken %d report(s)" % taken)
except tavkscannererror.Error as failure:  # NoServer, ConnectionLost, RemoteFailed, ...
    sys.exit("client: %s" % failure)
