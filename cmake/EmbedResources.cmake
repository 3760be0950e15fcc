# Resource embedding (filled in with the resource system).
